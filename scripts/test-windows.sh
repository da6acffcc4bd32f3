#!/usr/bin/env bash
# Cross-builds the Windows DLL with MinGW-w64 and tests it under Wine (each test run in a
# fresh Wine prefix of its own). Called by scripts/test.sh; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh g++-mingw-w64-i686 wine wine32:i386

cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKESTROVA_WERROR=ON
cmake --build build/win32 -j "$(nproc)"
ctest --test-dir build/win32 --output-on-failure -j 2
