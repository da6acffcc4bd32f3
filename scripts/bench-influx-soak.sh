#!/usr/bin/env bash
# scripts/bench-influx-soak.sh [--minutes M]
# 8 simulated boards recorded at 100 Hz into InfluxDB for M minutes (default 60), with 20
# unplug cycles and one server restart (bench/influx_soak.py): points against scans, the
# latency from a scan to its point in a query, and each recorder's memory at the start and
# the end. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake pkg-config libusb-dev python3 umockdev \
    libumockdev-dev nlohmann-json3-dev influxdb libcurl4

cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_SIM=ON >/dev/null
cmake --build build/native -j "$(nproc)" --target kestrova kestrova-sim
KESTROVA_CLI=build/native/kestrova KESTROVA_SIM=build/native/kestrova-sim \
    python3 -B bench/influx_soak.py "$@"
