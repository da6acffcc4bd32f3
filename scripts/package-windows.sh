#!/usr/bin/env bash
# Builds the 32-bit and the 64-bit KestrovaDAQ.dll and writes the Windows release archive
# dist/KestrovaDAQ-<version>-windows.zip (the version is the CMake project's), holding one
# folder KestrovaDAQ-<version>-windows/ with
#   x86/, x64/                 KestrovaDAQ.dll, its import library libKestrovaDAQ.dll.a, KestrovaDAQ.def
#   include/KestrovaDAQ.h      the header
#   README-Windows.txt         the README's Windows section
#   libusb-win32-driver.txt    how to install libusb-win32's driver for the board
# Prints the archive's path on stdout; the build's output goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake g++-mingw-w64-i686 g++-mingw-w64-x86-64 >&2

build() { # build folder, toolchain file
    cmake -S . -B "build/$1" -DCMAKE_TOOLCHAIN_FILE="cmake/$2" -DCMAKE_BUILD_TYPE=Release >&2
    cmake --build "build/$1" -j "$(nproc)" --target KestrovaDAQ >&2
}
build win32 mingw-w64-i686.cmake
build win64 mingw-w64-x86_64.cmake

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
name=KestrovaDAQ-$version-windows
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

root=$stage/$name
mkdir -p "$root/include"
for width in x86:win32 x64:win64; do
    folder=$root/${width%%:*}
    build=build/${width#*:}
    mkdir -p "$folder"
    cp "$build/KestrovaDAQ.dll" "$build/libKestrovaDAQ.dll.a" src/KestrovaDAQ.def "$folder/"
done
cp include/KestrovaDAQ.h "$root/include/"
# From the "## Windows" heading up to the next heading of that level.
awk '/^## / { inside = ($0 == "## Windows") } inside' README.md >"$root/README-Windows.txt"
cp packaging/windows/libusb-win32-driver.txt "$root/"

mkdir -p dist
archive=$PWD/dist/$name.zip
rm -f "$archive"
(cd "$stage" && cmake -E tar cf "$archive" --format=zip "$name")
echo "dist/$name.zip"
