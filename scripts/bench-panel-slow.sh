#!/usr/bin/env bash
# scripts/bench-panel-slow.sh [ROUNDS]
# How long the panel takes to serve its page with 0, 64 and 1,000 slow clients holding
# connections open (bench/panel_slow_clients.py), on the simulated board; default 5 rounds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev python3 umockdev \
    libumockdev-dev

cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_SIM=ON >/dev/null
cmake --build build/native -j "$(nproc)" --target kestrova kestrova-sim
KESTROVA_CLI=build/native/kestrova KESTROVA_SIM=build/native/kestrova-sim \
    python3 -B bench/panel_slow_clients.py "${1:-5}"
