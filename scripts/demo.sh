#!/usr/bin/env bash
# The demo: builds the library and the simulated board, runs a first session with the board
# (presence, bits, ports, analog channels, EEPROM) under kestrova-sim, then one call with no
# board attached. Installs missing Debian packages first (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the demo builds: the library (compiler, cmake, pkg-config, libusb 0.1) and kestrova-sim
# (umockdev); nothing else.
scripts/install-packages.sh build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev umockdev libumockdev-dev

build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_SIM=ON \
    -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target KestrovaDAQ kestrova-sim demo_host >/dev/null

library="$build/libKestrovaDAQ.so"
host="$build/tests/system/sim/demo_host"

echo "== A session with a simulated Kestrova32 DAQ board =="
echo "   $build/kestrova-sim -- $host $library"
echo
"$build/kestrova-sim" -- "$host" "$library"

echo
echo "== The same library with no board attached =="
echo "   $build/kestrova-sim --boards 0 -- $host $library read_all_port 0"
echo
status=0
"$build/kestrova-sim" --boards 0 -- "$host" "$library" read_all_port 0 2>&1 || status=$?
echo "exit status: $status"
