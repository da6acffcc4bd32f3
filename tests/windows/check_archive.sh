#!/usr/bin/env bash
# Checks the Windows release archive against what it promises: exactly these files under one
# folder named like the archive; every binary of its folder's width and equal to the build's;
# a version resource (the project's version, product name, description) on each DLL and
# program; the .def, the header, the README and the driver note those of the source tree.
# Prints the archive's listing with each binary's PE format.
# Usage: check_archive.sh ARCHIVE BUILD32 BUILD64 (run from the source tree)
set -euo pipefail
archive=$1
build32=$2
build64=$3
name=$(basename "$archive" .zip)
version=${name#KestrovaDAQ-}
version=${version%-windows}

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
same() { # file in the archive, file it must equal
    cmp -s "$unpacked/$name/$1" "$2" || fail "$1 differs from $2"
}

expected="$name/LICENSE
$name/README-Windows.txt
$name/dotnet/KestrovaBoard.cs
$name/dotnet/KestrovaDaq.cs
$name/include/KestrovaDAQ.h
$name/include/kestrova_board.h
$name/libusb-win32-driver.txt
$name/python/kestrova_daq/__init__.py
$name/python/kestrova_daq/_aio.py
$name/python/kestrova_daq/_command.py
$name/python/kestrova_daq/_errors.py
$name/python/kestrova_daq/_scan.py
$name/python/kestrova_daq/py.typed
$name/simulator/x64/libusb0.dll
$name/simulator/x86/libusb0.dll
$name/x64/KestrovaBoard.def
$name/x64/KestrovaBoard.dll
$name/x64/KestrovaDAQ.def
$name/x64/KestrovaDAQ.dll
$name/x64/kestrova.exe
$name/x64/libKestrovaBoard.dll.a
$name/x64/libKestrovaDAQ.dll.a
$name/x86/KestrovaBoard.def
$name/x86/KestrovaBoard.dll
$name/x86/KestrovaDAQ.def
$name/x86/KestrovaDAQ.dll
$name/x86/kestrova.exe
$name/x86/libKestrovaBoard.dll.a
$name/x86/libKestrovaDAQ.dll.a"
listed=$(cmake -E tar tf "$archive" | grep -v '/$' | LC_ALL=C sort)
[ "$listed" = "$expected" ] || fail "the archive holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"

(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$archive")
binaries=()
for width in x86:"$build32":pei-i386 x64:"$build64":pei-x86-64; do
    IFS=: read -r folder build format <<<"$width"
    for binary in "$folder/KestrovaDAQ.dll" "$folder/KestrovaBoard.dll" "$folder/kestrova.exe" \
        "simulator/$folder/libusb0.dll"; do
        x86_64-w64-mingw32-objdump -f "$unpacked/$name/$binary" |
            grep -q "file format $format\$" || fail "$binary is not $format"
        binaries+=("$unpacked/$name/$binary")
    done
    same "$folder/KestrovaDAQ.dll" "$build/KestrovaDAQ.dll"
    same "$folder/kestrova.exe" "$build/kestrova.exe"
    same "simulator/$folder/libusb0.dll" "$build/simulator/libusb0.dll"
    same "$folder/libKestrovaDAQ.dll.a" "$build/libKestrovaDAQ.dll.a"
    same "$folder/KestrovaDAQ.def" src/KestrovaDAQ.def
    same "$folder/KestrovaBoard.dll" "$build/KestrovaBoard.dll"
    same "$folder/libKestrovaBoard.dll.a" "$build/libKestrovaBoard.dll.a"
    same "$folder/KestrovaBoard.def" src/KestrovaBoard.def
done
python3 "$(dirname "$0")/check_version_resource.py" "$version" "${binaries[@]}" >"$unpacked/versions" ||
    fail "version resources:"$'\n'"$(grep FAIL "$unpacked/versions")"
same include/KestrovaDAQ.h include/KestrovaDAQ.h
same include/kestrova_board.h include/kestrova_board.h
same README-Windows.txt packaging/windows/README-Windows.txt
same libusb-win32-driver.txt packaging/windows/libusb-win32-driver.txt
same LICENSE LICENSE
for file in __init__.py _aio.py _command.py _errors.py _scan.py py.typed; do
    same "python/kestrova_daq/$file" "bindings/python/kestrova_daq/$file"
done
same dotnet/KestrovaBoard.cs bindings/dotnet/KestrovaBoard.cs
same dotnet/KestrovaDaq.cs bindings/dotnet/KestrovaDaq.cs

# The README walks a user through these, in this order.
readme=$unpacked/$name/README-Windows.txt
previous=0
for step in "The driver" "The DLL of your host's width" "kestrova list" "The first call" \
    "the simulator" KESTROVA_SIM; do
    line=$(grep -n -m1 -F "$step" "$readme" | cut -d: -f1)
    if [ -z "$line" ] || [ "$line" -le "$previous" ]; then
        fail "README-Windows.txt: \"$step\" missing or out of order"
    else
        previous=$line
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$archive: $failures problems"
    exit 1
fi
(cd "$unpacked" && for file in $(find "$name" -type f | LC_ALL=C sort); do
    case "$file" in
    *.dll | *.exe) echo "$file  $(x86_64-w64-mingw32-objdump -f "$file" | sed -n 's/.*file format //p')" ;;
    *) echo "$file" ;;
    esac
done)
echo "$archive: as promised"
