#!/usr/bin/env bash
# scripts/bench.sh [RESULTS_DIR]
# Runs the benchmarks and writes docs/benchmarks.md with its plots (a few minutes, and about
# 10 more for the scan engine, 2 for the Python binding and 16 for the record formats):
#   1. every operation against the floor (the same libusb calls, made directly), on the
#      simulated board;
#   2. one call with 1 to 100 other devices before the board, and a callgrind profile;
#   3. the name matcher against glibc's fnmatch;
#   4. peak memory of 10,000 calls, and every allocation charged to the module that made it.
#   5. KestrovaBoard: a read on an open board against a bare transfer and against one call,
#      and eight channels read for 10 s;
#   6. ten threads sharing one KestrovaBoard handle against ten on a bare libusb handle:
#      throughput and the tail of the read latency;
#   7. the scan engine against a plain loop of the same transfers, in interleaved runs with the
#      simulator and the benchmark on a core each: highest rate at 1 and 8 channels, lateness
#      at 50, 100 and 200 Hz, CPU time per scan of the whole process tree, and a callgrind
#      count of the instructions per scan.
#   8. the Python binding's `async for` under asyncio: a scan's end to the coroutine that
#      receives it, at 100 Hz (Debian's python3, with numpy).
#   9. kestrova record: CPU per scan of each format at 1000 scans per second, in pairs with
#      CSV, and what the metadata cost (about 16 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev \
    libgtest-dev libgmock-dev python3 python3-numpy umockdev libumockdev-dev libbenchmark-dev \
    valgrind gnuplot-nox libhdf5-dev

cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release
cmake --build build/native -j "$(nproc)"

sim=build/native/kestrova-sim
bin=build/native/bench
# The raw results go to the directory given as the argument, or to a temporary one.
if [ $# -ge 1 ]; then
    results=$1
    mkdir -p "$results"
else
    results=$(mktemp -d)
    trap 'rm -rf "$results"' EXIT
fi
json() { echo "--benchmark_out=$results/$1 --benchmark_out_format=json"; }

echo "bench: the matcher against fnmatch"
$bin/match_bench --benchmark_min_time=0.2 $(json match.json) >/dev/null

echo "bench: each operation against the floor"
$sim -- $bin/call_bench --benchmark_min_time=2 $(json calls.json) >/dev/null
$bin/call_bench_standin --benchmark_min_time=0.2 $(json calls-standin.json) >/dev/null

echo "bench: KestrovaBoard, a read on an open board; eight channels for 10 s"
$sim -- $bin/board_bench --benchmark_min_time=5 $(json board.json) >/dev/null
$sim -- $bin/board_bench --loop-seconds=10 >"$results/board-loop.json"

echo "bench: ten threads on one handle against ten on a bare libusb handle"
$sim -- $bin/shared_handle_bench --threads=10 --seconds=5 --runs=5 >"$results/shared-handle.json"

echo "bench: the scan engine against a plain loop (about 10 minutes)"
# The simulator on one core and the benchmark on another: where the kernel puts the threads
# changes a simulated transfer's time more than anything measured (docs/benchmarks.md).
read -r sim_cpu bench_cpu < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0))[:2])')
taskset -c "$sim_cpu" $sim -- taskset -c "${bench_cpu:-$sim_cpu}" $bin/scan_bench --rounds=40 \
    --round-seconds=0.5 --threshold=64 --lateness-runs=20 --lateness-seconds=2 \
    >"$results/scan.json"

echo "bench: the Python binding, a scan's end to the coroutine that receives it (2 minutes)"
PYTHONPATH=bindings/python KESTROVA_BOARD_LIBRARY=$PWD/build/native/libKestrovaBoard.so.1 \
    $sim -- /usr/bin/python3 -B bench/async_latency.py --rate=100 --seconds=10 --runs=5 \
    >"$results/async-latency.json"
echo "bench: kestrova record, CPU per scan of each format (about 16 minutes)"
python3 bench/record_bench.py --kestrova build/native/kestrova --sim $sim >"$results/record.json"

echo "bench: other devices before the board"
for others in 1 8 32 100; do
    $sim --others $others -- $bin/call_bench --others=$others \
        --benchmark_filter='^call/read_all_port/' --benchmark_min_time=3 \
        $(json scaling-$others.json) >/dev/null
done

echo "bench: profile and memory"
profile() { # OTHERS CALLS
    $sim --others "$1" -- valgrind --tool=callgrind --toggle-collect='*makeCalls*' \
        --callgrind-out-file="$results/profile-$1.out" \
        $bin/call_host --others="$1" --calls="$2" >/dev/null 2>&1
}
scan_profile() { # CONTENDER CHANNELS SCANS
    $sim -- valgrind --tool=callgrind --callgrind-out-file="$results/scan-profile-$1-$2-$3.out" \
        $bin/scan_bench --profile="$1" --channels="$2" --scans="$3" --threshold=64 >/dev/null 2>&1
}
memory() { # NAME OPTIONS...
    local name=$1
    shift
    $sim -- $bin/call_host --calls=10000 "$@" >"$results/$name.json"
}
# Instruction counts and memory do not depend on the load, so these run side by side.
jobs=()
profile 0 280 & jobs+=($!)
profile 1 140 & jobs+=($!)
profile 8 70 & jobs+=($!)
profile 32 28 & jobs+=($!)
profile 100 14 & jobs+=($!)
for contender in loop loop-thread engine engine-each; do
    for channels in 1 8; do
        for scans in 400 1200; do # report.py takes the difference of the two
            scan_profile $contender $channels $scans & jobs+=($!)
        done
    done
done
memory memory-library & jobs+=($!)
memory memory-floor --floor & jobs+=($!)
memory allocations --count-allocations & jobs+=($!)
# The library and the floor must make the same control transfers and open the same nodes.
for caller in library floor; do
    $sim --log "$results/requests-$caller.log" --counts "$results/counts-$caller.txt" -- \
        $bin/call_host --calls=14 $([ $caller = floor ] && echo --floor) >/dev/null &
    jobs+=($!)
done
for job in "${jobs[@]}"; do
    wait "$job"
done

mkdir -p docs
python3 bench/report.py "$results" docs
gnuplot -e "results='$results'; docs='docs'" bench/plots.gp
echo "bench: wrote docs/benchmarks.md, docs/bench-scaling.svg, docs/bench-matcher.svg"
