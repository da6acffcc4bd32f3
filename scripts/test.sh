#!/usr/bin/env bash
# Builds the library and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Build tools, libusb 0.1, the test frameworks, Python, umockdev (for kestrova-sim), libusb-1.0
# (a host of that API under kestrova-sim), Mono (for the .NET binding) and the USB redirection
# parser (for kestrova-usbredir).
scripts/install-packages.sh build-essential cmake pkg-config libusb-dev \
    libgtest-dev libgmock-dev python3 umockdev libumockdev-dev libbenchmark-dev \
    libusb-1.0-0-dev mono-mcs mono-runtime libusbredirparser-dev python3-numpy

# The native library and everything built on it: unit tests on the in-memory libusb stand-in,
# system tests on the simulated board, the CLI, the Python binding, the install, benchmark smoke runs.
# Every optional part ON: a package missing here is an error, not a part left out.
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DKESTROVA_WERROR=ON \
    -DKESTROVA_BUILD_TESTS=ON -DKESTROVA_BUILD_SIM=ON -DKESTROVA_BUILD_BENCHMARKS=ON \
    -DKESTROVA_BUILD_USBREDIR=ON
cmake --build build/native -j "$(nproc)"
ctest --test-dir build/native --output-on-failure -j "$(nproc)"

# The control panel's page in headless Chromium, on the simulated board.
scripts/test-panel-browser.sh

# The 32-bit and 64-bit Windows DLLs, kestrova.exe and the simulated libusb0.dll, cross-built
# and tested under Wine; the release archive.
scripts/test-windows.sh

# The Python package: the sdist and the Linux and Windows wheels, checked; the Linux wheel
# installed into a venv and run on the simulated board.
scripts/build-wheels.sh

# Sanitizers, valgrind and the fuzz targets (about 11 minutes on 2 cores, 60 s of it fuzzing).
scripts/reliability.sh

# The library on a real kernel: a QEMU guest with udev and boards from kestrova-usbredir
# (about a minute once the packages are installed), with the programs built above.
scripts/vm-test.sh build/native
