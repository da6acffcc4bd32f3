#!/usr/bin/env bash
# Builds both Windows widths and writes the Windows release archive
# dist/KestrovaDAQ-<version>-windows.zip (the version is the CMake project's), holding one
# folder KestrovaDAQ-<version>-windows/ with
#   x86/, x64/                 KestrovaDAQ.dll, kestrova.exe, the import library
#                              libKestrovaDAQ.dll.a and KestrovaDAQ.def; KestrovaBoard.dll,
#                              libKestrovaBoard.dll.a and KestrovaBoard.def
#   simulator/x86/, simulator/x64/
#                              libusb0.dll with simulated boards
#   include/                   the headers KestrovaDAQ.h and kestrova_board.h
#   python/kestrova_daq/       the Python package (without DLLs: the wheels carry them)
#   dotnet/                    KestrovaBoard.cs and KestrovaDaq.cs, the .NET binding
#   LICENSE                    the MIT license
#   README-Windows.txt         driver, DLL width, kestrova list, first call, simulator
#   libusb-win32-driver.txt    how to install libusb-win32's driver for the board
# Every binary is checked to be of its folder's width before it is packed. Prints the
# archive's path on stdout; the build's output goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++-mingw-w64-i686 g++-mingw-w64-x86-64 >&2

build() { # build folder, toolchain file
    cmake -S . -B "build/$1" -DCMAKE_TOOLCHAIN_FILE="cmake/$2" -DCMAKE_BUILD_TYPE=Release >&2
    cmake --build "build/$1" -j "$(nproc)" --target KestrovaDAQ KestrovaBoard kestrova \
        libusb0_simulated >&2
}
build win32 mingw-w64-i686.cmake
build win64 mingw-w64-x86_64.cmake

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
name=KestrovaDAQ-$version-windows
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# pack FILE FOLDER [FORMAT]: copies FILE into the archive's FOLDER; a binary (FORMAT given)
# only if it is of that PE format, so that a build folder configured for the other width
# cannot slip its files into the wrong folder.
pack() {
    if [ $# -eq 3 ]; then
        local format
        format=$(x86_64-w64-mingw32-objdump -f "$1" | sed -n 's/.*file format //p')
        if [ "$format" != "$3" ]; then
            echo "error: $1 is ${format:-not a PE file}, not $3: is its build folder" \
                 "configured for the other width?" >&2
            exit 1
        fi
    fi
    mkdir -p "$stage/$name/$2"
    cp "$1" "$stage/$name/$2/"
}

for width in x86:win32:pei-i386 x64:win64:pei-x86-64; do
    IFS=: read -r folder build format <<<"$width"
    pack "build/$build/KestrovaDAQ.dll" "$folder" "$format"
    pack "build/$build/kestrova.exe" "$folder" "$format"
    pack "build/$build/libKestrovaDAQ.dll.a" "$folder"
    pack src/KestrovaDAQ.def "$folder"
    pack "build/$build/KestrovaBoard.dll" "$folder" "$format"
    pack "build/$build/libKestrovaBoard.dll.a" "$folder"
    pack src/KestrovaBoard.def "$folder"
    pack "build/$build/simulator/libusb0.dll" "simulator/$folder" "$format"
done
pack include/KestrovaDAQ.h include
pack include/kestrova_board.h include
pack packaging/windows/README-Windows.txt .
pack packaging/windows/libusb-win32-driver.txt .
pack LICENSE .
for file in bindings/python/kestrova_daq/*.py bindings/python/kestrova_daq/py.typed; do
    pack "$file" python/kestrova_daq
done
pack bindings/dotnet/KestrovaBoard.cs dotnet
pack bindings/dotnet/KestrovaDaq.cs dotnet

mkdir -p dist
archive=$PWD/dist/$name.zip
rm -f "$archive"
(cd "$stage" && cmake -E tar cf "$archive" --format=zip "$name")
echo "dist/$name.zip"
