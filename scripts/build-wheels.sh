#!/usr/bin/env bash
# Builds the Python package kestrova-daq into dist/:
#   kestrova-daq-<version>.tar.gz                        the sdist (the binding alone)
#   kestrova_daq-<version>-py3-none-manylinux_2_N_x86_64.whl
#                                                        with libKestrovaDAQ.so.1,
#       libKestrovaBoard.so.1 and the libusb 0.1 they need, found through an $ORIGIN run path;
#       N is the newest glibc symbol version the three use
#   kestrova_daq-<version>-py3-none-win32.whl, ...-win_amd64.whl
#                                                        with KestrovaDAQ.dll and
#       KestrovaBoard.dll of that width (libusb0.dll comes with the libusb-win32 driver)
# setuptools builds the sdist and, from it, the pure wheel; each platform wheel is that wheel
# repaired the way auditwheel does it: the libraries added, the run path set with patchelf,
# the WHEEL file's tag set, the RECORD rewritten by `wheel pack`. Then
# tests/wheels/check_wheels.py checks the four files (with kestrova-sim when it was built).
# Prints the files' names on stdout; the builds' output goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake pkg-config libusb-dev binutils patchelf \
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 python3 python3-build python3-setuptools \
    python3-wheel python3-venv >&2
python=/usr/bin/python3 # Debian's, which has python3-build

# The libraries: Linux (with kestrova-sim for the check when umockdev is there), both
# Windows widths as scripts/package-windows.sh builds them.
targets=(KestrovaDAQ KestrovaBoard)
simulator=OFF
if dpkg -s umockdev libumockdev-dev >/dev/null 2>&1; then
    simulator=ON
    targets+=(kestrova-sim)
fi
cmake -S . -B build/wheel-linux -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_SIM=$simulator >&2
cmake --build build/wheel-linux -j "$(nproc)" --target "${targets[@]}" >&2
for width in win32:mingw-w64-i686.cmake win64:mingw-w64-x86_64.cmake; do
    cmake -S . -B "build/${width%%:*}" -DCMAKE_TOOLCHAIN_FILE="cmake/${width#*:}" \
        -DCMAKE_BUILD_TYPE=Release >&2
    cmake --build "build/${width%%:*}" -j "$(nproc)" --target KestrovaDAQ KestrovaBoard >&2
done

version=$(cat VERSION)
work=build/wheels
rm -rf "$work"
mkdir -p "$work/source" dist
cp -r bindings/python/pyproject.toml bindings/python/kestrova_daq LICENSE "$work/source/"
rm -rf "$work/source/kestrova_daq/__pycache__"
"$python" -m build --no-isolation --outdir "$work/pure" "$work/source" >&2
pure=$work/pure/kestrova_daq-$version-py3-none-any.whl
rm -f dist/kestrova_daq-* dist/kestrova-daq-*
cp "$work"/pure/*.tar.gz dist/

# repair TAG FILE...: the pure wheel with FILEs inside the package, tagged py3-none-TAG.
repair() {
    local tag=$1 root=$work/$1/kestrova_daq-$version
    shift
    "$python" -m wheel unpack -d "$work/$tag" "$pure" >&2
    cp "$@" "$root/kestrova_daq/"
    sed -i -e 's/^Root-Is-Purelib: .*/Root-Is-Purelib: false/' -e "s/^Tag: .*/Tag: py3-none-$tag/" \
        "$root/kestrova_daq-$version.dist-info/WHEEL"
    "$python" -m wheel pack -d dist "$root" >&2
}

# Linux: the libraries under their SONAMEs, each finding the others next to itself.
linux=$work/linux-libraries
mkdir -p "$linux"
libusb=$(ldd build/wheel-linux/libKestrovaBoard.so.1 | awk '$1 == "libusb-0.1.so.4" { print $3 }')
[ -f "$libusb" ] || { echo "error: libKestrovaBoard.so.1 finds no libusb-0.1.so.4" >&2; exit 1; }
cp -L build/wheel-linux/libKestrovaDAQ.so.1 build/wheel-linux/libKestrovaBoard.so.1 "$libusb" "$linux/"
for library in "$linux"/lib*; do
    chmod 644 "$library"
    # shellcheck disable=SC2016 # $ORIGIN is for the loader
    patchelf --set-rpath '$ORIGIN' "$library"
done
glibc=$(objdump -T "$linux"/lib* | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2 -n -u | tail -n 1)
repair "manylinux_2_${glibc#GLIBC_2.}_x86_64" "$linux"/lib*
repair win32 build/win32/KestrovaDAQ.dll build/win32/KestrovaBoard.dll
repair win_amd64 build/win64/KestrovaDAQ.dll build/win64/KestrovaBoard.dll

sim=""
[ -x build/wheel-linux/kestrova-sim ] && sim=build/wheel-linux/kestrova-sim
"$python" tests/wheels/check_wheels.py dist "$version" $sim >&2
ls -1 dist/kestrova-daq-*.tar.gz dist/kestrova_daq-*.whl
