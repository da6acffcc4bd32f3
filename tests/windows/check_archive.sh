#!/usr/bin/env bash
# Checks the Windows release archive against what it promises: exactly these files under one
# folder named like the archive, each DLL of its width, the DLLs and import libraries those of
# the builds, the .def, the header and the driver note those of the source tree, and the
# README's Windows section, whole and alone.
# Usage: check_archive.sh ARCHIVE BUILD32 BUILD64 (run from the source tree)
set -euo pipefail
archive=$1
build32=$2
build64=$3
name=$(basename "$archive" .zip)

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

expected="$name/README-Windows.txt
$name/include/KestrovaDAQ.h
$name/libusb-win32-driver.txt
$name/x64/KestrovaDAQ.def
$name/x64/KestrovaDAQ.dll
$name/x64/libKestrovaDAQ.dll.a
$name/x86/KestrovaDAQ.def
$name/x86/KestrovaDAQ.dll
$name/x86/libKestrovaDAQ.dll.a"
listed=$(cmake -E tar tf "$archive" | grep -v '/$' | LC_ALL=C sort)
[ "$listed" = "$expected" ] || fail "the archive holds:"$'\n'"$listed"$'\n'"expected:"$'\n'"$expected"

(cd "$unpacked" && cmake -E tar xf "$OLDPWD/$archive")
for width in x86:"$build32":pei-i386 x64:"$build64":pei-x86-64; do
    IFS=: read -r folder build format <<<"$width"
    x86_64-w64-mingw32-objdump -f "$unpacked/$name/$folder/KestrovaDAQ.dll" |
        grep -q "file format $format\$" || fail "$folder/KestrovaDAQ.dll is not $format"
    same "$folder/KestrovaDAQ.dll" "$build/KestrovaDAQ.dll"
    same "$folder/libKestrovaDAQ.dll.a" "$build/libKestrovaDAQ.dll.a"
    same "$folder/KestrovaDAQ.def" src/KestrovaDAQ.def
done
same include/KestrovaDAQ.h include/KestrovaDAQ.h
same libusb-win32-driver.txt packaging/windows/libusb-win32-driver.txt

readme=$unpacked/$name/README-Windows.txt
# The section runs from its heading to the line before the next "## " heading.
sed -n '/^## Windows$/,/^## /p' README.md | sed '$d' | cmp -s - "$readme" ||
    fail "README-Windows.txt is not the README's Windows section"
for toolchain in mingw-w64-i686.cmake mingw-w64-x86_64.cmake; do
    grep -q "$toolchain" "$readme" || fail "README-Windows.txt does not say how to build with $toolchain"
done

if [ "$failures" -ne 0 ]; then
    echo "$archive: $failures problems"
    exit 1
fi
echo "$archive: as promised"
