#!/usr/bin/env bash
# Cross-builds the 32-bit and the 64-bit Windows DLL, kestrova.exe and the simulated
# libusb0.dll with MinGW-w64, tests each width under Wine (in one fresh Wine prefix per
# width), then packs the release archive and checks it. Called by scripts/test.sh; exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh cmake python3 g++-mingw-w64-i686 g++-mingw-w64-x86-64 \
    wine wine32:i386 wine64

# The simulated libusb0.dll is compared with kestrova-sim, run with the native kestrova.
scripts/install-packages.sh build-essential pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev umockdev libumockdev-dev
# A tree that has them already (scripts/test.sh's) is not configured again: other phases may
# be running its programs meanwhile.
grep -qx 'KESTROVA_BUILD_SIM:STRING=ON' build/native/CMakeCache.txt 2>/dev/null ||
    cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_SIM=ON >/dev/null
cmake --build build/native -j "$(nproc)" --target kestrova-sim kestrova

# Each width's test host also checks that the other width's DLL is refused, so both are
# built before either is tested.
build() { # build folder, toolchain file, the other width's build folder
    cmake -S . -B "build/$1" -DCMAKE_TOOLCHAIN_FILE="cmake/$2" -DCMAKE_BUILD_TYPE=Release \
        -DKESTROVA_WERROR=ON -DKESTROVA_OTHER_WIDTH_DLL="$PWD/build/$3/KestrovaDAQ.dll" \
        -DKESTROVA_NATIVE_BUILD="$PWD/build/native"
    cmake --build "build/$1" -j "$(nproc)"
}
build win32 mingw-w64-i686.cmake win64
build win64 mingw-w64-x86_64.cmake win32
# Each width's tests share one Wine prefix, made by that width's loader, one test at a time:
# Wine programs of two tests at once in one prefix now and then fail to start.
for width in win32 win64; do
    loader=$(sed -n 's/^KESTROVA_WINE:FILEPATH=//p' "build/$width/CMakeCache.txt")
    tests/windows/with-wine-prefix.sh "$loader" \
        ctest --test-dir "build/$width" --output-on-failure
    # Every test of the tree in the layer of its folder, as test_layers checks the native one.
    python3 tests/check_test_layers.py ctest "build/$width" .
done

archive=$(scripts/package-windows.sh)
tests/windows/check_archive.sh "$archive" build/win32 build/win64
