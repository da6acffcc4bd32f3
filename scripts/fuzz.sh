#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ and runs all of them side by side for SECONDS each
# (default 60), starting from the seeds in fuzz/corpus/<target>/. Exits non-zero if any
# target finds a crash, a sanitizer error, a broken property or a hang; the input that did
# it is kept in build/fuzz/findings/. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(match string_reader open_device)

scripts/install-packages.sh clang-14 libclang-rt-14-dev

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DKESTROVA_FUZZ=ON -DKESTROVA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
    mkdir -p "$work/$target"
    # New inputs go to the scratch corpus; the checked-in seeds are only read.
    build/fuzz/fuzz/${target}_fuzzer -max_total_time="$seconds" -timeout=10 \
        -print_final_stats=1 -artifact_prefix=build/fuzz/findings/${target}- \
        "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1 &
    echo $! >"$work/$target.pid"
done

failed=0
for target in "${targets[@]}"; do
    if wait "$(cat "$work/$target.pid")"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
        rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target.log")
        echo "fuzz $target: $runs executions in ${seconds} s, $rate per second, no finding"
    else
        echo "fuzz $target: FINDING (input kept in build/fuzz/findings/)"
        tail -n 60 "$work/$target.log"
        failed=1
    fi
done
exit $failed
