#!/usr/bin/env bash
# Builds the library and runs every test. Exits non-zero on any failure. Each phase's output
# is kept in build/logs/PHASE.log (shown when the phase fails); a table of the phases, their
# durations and results ends the run. With 4 cores or more the phases after the native build
# run side by side (KESTROVA_SIDE_BY_SIDE=0 or 1 decides otherwise); with fewer one after
# another, as side by side would only make each slower.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
side_by_side=${KESTROVA_SIDE_BY_SIDE:-$((jobs >= 4))}
source scripts/phases.sh

# Build tools, libusb 0.1, nlohmann-json and zlib (for the tools), the test frameworks, Python, umockdev (for kestrova-sim), libusb-1.0
# (a host of that API under kestrova-sim), Mono (for the .NET binding), the USB redirection
# parser (for kestrova-usbredir), Debian's USB tools and PyUSB (readers of kestrova-sim's bus;
# lsusb names the device classes from udev's hardware database), sigrok-cli and pandas
# (readers of `kestrova record`'s files), the HDF5 library and h5py (`--format h5` and its
# reader), InfluxDB 1.x and libcurl with its header (the
# influx:// output's server, its HTTP client and the check of its values), Mosquitto, its
# clients, libmosquitto with its header and openssl (the mqtt:// output's broker, its
# subscriber and password file, its client library and the check of its declarations, the
# test certificates), libsystemd (the
# recorder's notifications), systemd (systemd-analyze verify of its unit) and
# prometheus_client (the reader of its /metrics), numpy (for the scan blocks) and what the
# Linux wheel is built with (its test runs in native-tests, beside the windows phase).
scripts/install-packages.sh build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev \
    libgtest-dev libgmock-dev python3 umockdev libumockdev-dev libbenchmark-dev \
    libusb-1.0-0-dev mono-mcs mono-runtime libusbredirparser-dev usbutils udev python3-usb \
    sigrok-cli influxdb libcurl4 libcurl4-openssl-dev mosquitto mosquitto-clients \
    libmosquitto1 libmosquitto-dev openssl python3-pandas python3-numpy binutils \
    patchelf python3-build python3-setuptools python3-wheel python3-venv libsystemd-dev systemd \
    python3-prometheus-client libhdf5-dev python3-h5py

# The native library and everything built on it. Every optional part ON: a package missing
# here is an error, not a part left out. The Python tests run on Debian's python3, where the
# packages above (numpy, pandas, h5py, PyUSB) are installed. The later phases use its programs, so it comes first.
side_by_side=0 phase native-build "
    cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DKESTROVA_WERROR=ON \
        -DKESTROVA_BUILD_TESTS=ON -DKESTROVA_BUILD_SIM=ON -DKESTROVA_BUILD_BENCHMARKS=ON \
        -DKESTROVA_BUILD_USBREDIR=ON -DKESTROVA_SYSTEMD_NOTIFY=ON -DKESTROVA_BUILD_HDF5=ON \
        -DPython3_EXECUTABLE=/usr/bin/python3
    cmake --build build/native -j $jobs"
phase_passed native-build || { phases_done; exit 1; }

# Its tests: unit tests on the in-memory libusb stand-in, system tests on the simulated board,
# the CLI, the bindings, the install, benchmark smoke runs (ctest -L LAYER runs one layer).
phase native-tests "ctest --test-dir build/native --output-on-failure -j $jobs"

# The ABI promise of SONAME 1: abidiff of both libraries against the dumps of release 1.0.0.
phase abi "scripts/check-abi.sh"

# The house style: every C and C++ file as .clang-format has it, and .clang-tidy's checks on
# src/ and tools/ with no warning.
phase style "scripts/check-style.sh build/style"

# The control panel's page in headless Chromium, on the simulated board.
phase panel-browser "scripts/test-panel-browser.sh"

# The 32-bit and 64-bit Windows DLLs, kestrova.exe and the simulated libusb0.dll, cross-built
# and tested under Wine; the release archive. Then the Python package: the sdist and the Linux
# and Windows wheels, checked, the Linux wheel installed into a venv and run on the simulated
# board (after the Windows tests, as both build in build/win32 and build/win64).
phase windows "scripts/test-windows.sh && scripts/build-wheels.sh"

# Sanitizers, valgrind and the fuzz targets (about 11 minutes on 2 cores, 60 s of it fuzzing,
# then the fuzz oracles against planted faults).
phase asan "scripts/reliability.sh asan"
phase tsan "scripts/reliability.sh tsan"
phase valgrind "scripts/reliability.sh valgrind"
phase fuzz "scripts/reliability.sh fuzz"

# The library on a real kernel: a QEMU guest with udev and boards from kestrova-usbredir
# (about a minute once the packages are installed), with the programs built above.
phase vm "scripts/vm-test.sh build/native"

phases_done
