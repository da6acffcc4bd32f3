#!/usr/bin/env bash
# Holds the ABI promise of SONAME 1: builds both libraries with debug information and compares
# each with its dump of release 1.0.0 (packaging/abi/1.0.0, made with
# `abidw --headers-dir include` from the 1.0.0 tree). Functions and variables may be added;
# one removed or changed (a struct of 1.0.0 grown, an argument retyped) fails the check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh abigail-tools build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev

build=build/abi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target KestrovaBoard KestrovaDAQ >/dev/null

status=0
for library in KestrovaBoard KestrovaDAQ; do
    # abidiff's own status only says that something changed: additions do too.
    report=$(abidiff --headers-dir2 include --suppressions packaging/abi/private.suppr \
        "packaging/abi/1.0.0/lib$library.so.1.abi" "$build/lib$library.so") || true
    removed_or_changed=$(sed -n -E \
        's/^(Functions|Variables) changes summary: ([0-9]+) Removed, ([0-9]+) Changed.*/\2 \3/p' \
        <<<"$report" | awk '{ n += $1 + $2 } END { print n + 0 }')
    if [ -z "$report" ]; then
        echo "lib$library.so.1: the ABI of 1.0.0, unchanged"
        continue
    fi
    summaries=$(grep -c 'changes summary' <<<"$report" || true)
    if [ "$summaries" -ne 2 ] || [ "$removed_or_changed" -ne 0 ]; then
        echo "lib$library.so.1 breaks the 1.0.0 ABI:" >&2
        echo "$report" >&2
        status=1
    else
        echo "lib$library.so.1: no function or variable of 1.0.0 removed or changed" \
             "($(grep -c '^  \[A\]' <<<"$report" || true) added)"
    fi
done
exit "$status"
