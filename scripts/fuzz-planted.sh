#!/usr/bin/env bash
# Checks that the fuzz targets' oracles catch the faults they exist for: each row below plants
# one fault in a scratch copy of the source, builds the one target that must notice it, and
# fuzzes until it reports the fault (at most SECONDS, default 60). Prints how long each took;
# exits non-zero if a planted fault goes unnoticed. Usage: scripts/fuzz-planted.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

# target | file | sed expression that plants the fault | what it breaks
planted=(
    "open_device|src/opendevice.cpp|s/failed(device) ? OPEN_STATUS_ACCESS/failed(device) ? OPEN_STATUS_NOT_FOUND/|a refused open reported as status 3, not 1"
    "open_device|src/core/walk.cpp|s/shellStyleMatch(device->product, filter->product)/shellStyleMatch(device->product, NULL)/|the product pattern ignored"
    "match|src/core/match.cpp|s/\bsigned char/unsigned char/g|set ranges compared unsigned"
)

scripts/install-packages.sh clang-14 libclang-rt-14-dev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
for row in "${planted[@]}"; do
    IFS='|' read -r target file expression what <<<"$row"
    copy="$work/$target-$RANDOM"
    mkdir -p "$copy"
    git ls-files -z | xargs -0 cp --parents -t "$copy"
    sed -i "$expression" "$copy/$file"
    if git diff --no-index --quiet "$file" "$copy/$file"; then
        echo "planted fault not applied ($what): $file has changed"
        failed=1
        continue
    fi
    cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKESTROVA_FUZZ=ON \
        -DKESTROVA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
    cmake --build "$copy/build" -j "$(nproc)" --target "${target}_fuzzer" >/dev/null
    mkdir -p "$copy/corpus"
    start=$(date +%s%N)
    if "$copy/build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 \
        -artifact_prefix="$copy/" "$copy/corpus" "fuzz/corpus/$target" >"$copy/log" 2>&1; then
        echo "planted fault NOT found by ${target}_fuzzer in $seconds s: $what"
        failed=1
    else
        tenths=$((($(date +%s%N) - start) / 100000000))
        property=$(grep -m1 -o 'property broken: .*' "$copy/log" || echo "a crash")
        echo "planted fault found by ${target}_fuzzer in $((tenths / 10)).$((tenths % 10)) s:" \
            "$what ($property)"
    fi
done
exit $failed
