#!/usr/bin/env bash
# Builds the Python package kestrova-daq into dist/:
#   kestrova_daq-<version>.tar.gz                        the sdist (the binding alone)
#   kestrova_daq-<version>-py3-none-manylinux_2_N_x86_64.whl
#                                                        with libKestrovaDAQ.so.1,
#       libKestrovaBoard.so.1, the libusb 0.1 they need and the kestrova program, found
#       through an $ORIGIN run path; N is the newest glibc symbol version the four use
#   kestrova_daq-<version>-py3-none-win32.whl, ...-win_amd64.whl
#                                                        with KestrovaDAQ.dll,
#       KestrovaBoard.dll and kestrova.exe of that width (libusb0.dll comes with the
#       libusb-win32 driver)
# Usage: scripts/build-wheels.sh [--linux]
#   --linux   the sdist and the Linux wheel only: no Windows build, so no MinGW either
# setuptools builds the sdist and, from it, the pure wheel; each platform wheel is that wheel
# repaired the way auditwheel does it: the libraries and the program added, the run path set
# with patchelf, the WHEEL file's tag set, the command `kestrova` declared, the RECORD
# rewritten by `wheel pack`. Then tests/packaging/wheels/check_wheels.py checks the files (with
# kestrova-sim when it was built).
# Prints the files' names on stdout; the builds' output goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=1
case "${1:-}" in
"") ;;
--linux) windows=0 ;;
*) echo "usage: scripts/build-wheels.sh [--linux]" >&2; exit 2 ;;
esac

packages=(build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev binutils patchelf python3 python3-build
    python3-setuptools python3-wheel python3-venv)
[ "$windows" = 0 ] || packages+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64)
scripts/install-packages.sh "${packages[@]}" >&2
python=/usr/bin/python3 # Debian's, which has python3-build

# The libraries and the program: Linux (with kestrova-sim for the check when umockdev is
# there), both Windows widths as scripts/package-windows.sh builds them. The Linux program
# carries the C++ library inside it, as a system of the wheel's glibc may have an older one
# than this compiler's; --gc-sections leaves out the parts of it that the program does not
# use (which would otherwise ask for a newer glibc: arc4random is 2.36). It is no systemd
# service (the wheel has no unit) and so needs no libsystemd, which a wheel cannot count on.
# The wheel carries libusb 0.1 alone, so its program is built without the HDF5 library, whose
# format it then names as missing.
# It carries zlib (the CRC-32 of sigrok sessions) too, which a manylinux system need not have.
targets=(KestrovaDAQ KestrovaBoard kestrova)
simulator=OFF
if dpkg -s umockdev libumockdev-dev >/dev/null 2>&1; then
    simulator=ON
    targets+=(kestrova-sim)
fi
cmake -S . -B build/wheel-linux -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_SIM=$simulator -DKESTROVA_SYSTEMD_NOTIFY=OFF \
    -DKESTROVA_BUILD_HDF5=OFF -DZLIB_USE_STATIC_LIBS=ON \
    -DCMAKE_EXE_LINKER_FLAGS="-static-libstdc++ -Wl,--gc-sections" >&2
cmake --build build/wheel-linux -j "$(nproc)" --target "${targets[@]}" >&2
if [ "$windows" = 1 ]; then
    for width in win32:mingw-w64-i686.cmake win64:mingw-w64-x86_64.cmake; do
        cmake -S . -B "build/${width%%:*}" -DCMAKE_TOOLCHAIN_FILE="cmake/${width#*:}" \
            -DCMAKE_BUILD_TYPE=Release >&2
        cmake --build "build/${width%%:*}" -j "$(nproc)" --target KestrovaDAQ KestrovaBoard \
            kestrova >&2
    done
fi

version=$(cat VERSION)
work=build/wheels
rm -rf "$work"
mkdir -p "$work/source" dist
cp -r bindings/python/pyproject.toml bindings/python/README.md bindings/python/kestrova_daq \
    LICENSE "$work/source/"
rm -rf "$work/source/kestrova_daq/__pycache__"
"$python" -m build --no-isolation --outdir "$work/pure" "$work/source" >&2
pure=$work/pure/kestrova_daq-$version-py3-none-any.whl
rm -f dist/kestrova_daq-* dist/kestrova-daq-*

# The sdist as PEP 625 names it: kestrova_daq-VERSION.tar.gz, holding the one folder
# kestrova_daq-VERSION. setuptools before 69.3 keeps the hyphen of the project's name in
# both; the archive is packed again with the folder renamed, its files as they were.
sdist=kestrova_daq-$version
built=$(cd "$work/pure" && ls ./*.tar.gz)
built=${built#./}
if [ "$built" = "$sdist.tar.gz" ]; then
    cp "$work/pure/$built" dist/
else
    mkdir "$work/sdist"
    tar -xzf "$work/pure/$built" -C "$work/sdist"
    mv "$work/sdist/${built%.tar.gz}" "$work/sdist/$sdist"
    tar -C "$work/sdist" --sort=name --owner=0 --group=0 --numeric-owner --format=pax \
        -cf - "$sdist" | gzip -9 -n >"dist/$sdist.tar.gz"
fi

# repair TAG FILE...: the pure wheel with FILEs inside the package, tagged py3-none-TAG,
# with the command kestrova that runs the program among them.
repair() {
    local tag=$1 root=$work/$1/kestrova_daq-$version
    shift
    "$python" -m wheel unpack -d "$work/$tag" "$pure" >&2
    cp "$@" "$root/kestrova_daq/"
    sed -i -e 's/^Root-Is-Purelib: .*/Root-Is-Purelib: false/' -e "s/^Tag: .*/Tag: py3-none-$tag/" \
        "$root/kestrova_daq-$version.dist-info/WHEEL"
    printf '[console_scripts]\nkestrova = kestrova_daq._command:main\n' \
        >"$root/kestrova_daq-$version.dist-info/entry_points.txt"
    "$python" -m wheel pack -d dist "$root" >&2
}

# Linux: the libraries under their SONAMEs and the program, each finding the others next to
# itself.
linux=$work/linux-files
mkdir -p "$linux"
libusb=$(ldd build/wheel-linux/libKestrovaBoard.so.1 | awk '$1 == "libusb-0.1.so.4" { print $3 }')
[ -f "$libusb" ] || { echo "error: libKestrovaBoard.so.1 finds no libusb-0.1.so.4" >&2; exit 1; }
cp -L build/wheel-linux/libKestrovaDAQ.so.1 build/wheel-linux/libKestrovaBoard.so.1 "$libusb" \
    build/wheel-linux/kestrova "$linux/"
chmod 644 "$linux"/lib*
chmod 755 "$linux/kestrova"
for file in "$linux"/*; do
    # shellcheck disable=SC2016 # $ORIGIN is for the loader
    patchelf --set-rpath '$ORIGIN' "$file"
done
glibc=$(objdump -T "$linux"/* | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2 -n -u | tail -n 1)
repair "manylinux_2_${glibc#GLIBC_2.}_x86_64" "$linux"/*
if [ "$windows" = 1 ]; then
    for width in win32:win32 win_amd64:win64; do
        build=build/${width#*:}
        repair "${width%%:*}" "$build/KestrovaDAQ.dll" "$build/KestrovaBoard.dll" "$build/kestrova.exe"
    done
fi

sim=""
[ -x build/wheel-linux/kestrova-sim ] && sim=build/wheel-linux/kestrova-sim
platforms=()
[ "$windows" = 1 ] || platforms=(--linux)
"$python" tests/packaging/wheels/check_wheels.py "${platforms[@]}" dist "$version" $sim >&2
ls -1 dist/kestrova_daq-*.tar.gz dist/kestrova_daq-*.whl
