#!/usr/bin/env bash
# scripts/bench-panel.sh [REPETITIONS]
# What the panel adds to one poll of the eight analog channels on the simulated board: the
# poll through `kestrova panel` against eight reads of the KestrovaBoard API made directly,
# timed in pairs (bench/panel_bench.cpp), beside the bare hand-over to another thread that
# any server makes. Prints the median of each, their ratio with the 95% interval of the
# median repetition, and the range over the repetitions (default 5, about 5 s each).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev python3 umockdev \
    libumockdev-dev libbenchmark-dev

cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release
cmake --build build/native -j "$(nproc)" --target kestrova kestrova-sim panel_bench

results=$(mktemp)
trap 'rm -f "$results"' EXIT
build/native/kestrova-sim -- build/native/bench/panel_bench --kestrova=build/native/kestrova \
    --benchmark_min_time=5 --benchmark_repetitions="${1:-5}" \
    --benchmark_out="$results" --benchmark_out_format=json >/dev/null

python3 - "$results" <<'REPORT'
import json, statistics, sys

runs = {}
for run in json.load(open(sys.argv[1]))["benchmarks"]:
    if run.get("run_type") == "iteration":
        runs.setdefault(run["run_name"].split("/manual_time")[0], []).append(run)
print("%-32s %9s %9s %7s %15s %15s" % ("pair", "panel us", "direct us", "ratio",
                                       "95% (median)", "repetitions"))
for name, repetitions in runs.items():
    ratios = [r["ratio"] for r in repetitions]
    middle = sorted(repetitions, key=lambda r: r["ratio"])[len(repetitions) // 2]
    print("%-32s %9.0f %9.0f %7.3f %7.3f..%.3f %7.3f..%.3f" % (
        name, statistics.median(r["panel_ns"] for r in repetitions) / 1000,
        statistics.median(r["direct_ns"] for r in repetitions) / 1000,
        statistics.median(ratios), middle["ratio_low"], middle["ratio_high"],
        min(ratios), max(ratios)))
REPORT
