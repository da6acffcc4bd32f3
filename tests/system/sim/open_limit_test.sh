#!/usr/bin/env bash
# umockdev's preload holds at most 50 open device nodes per process and aborts the process on
# the 51st; kestrova-sim says so in one line just before.
# Usage: open_limit_test.sh KESTROVA_SIM PYTHON3
set -uo pipefail
sim=$1
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
said='kestrova-sim: this process holds 50 device nodes open, the most that umockdev allows; it aborts on opening one more'

# check OPENS STATUS STDERR_LINE: a process that opens the board's node OPENS times, keeping
# every descriptor; STDERR_LINE is the first line of its stderr ("" for none).
check() {
    local opens=$1 status=$2 line=$3
    "$sim" -- "$python" -c '
import os, sys
node = "/dev/bus/usb/" + os.environ["KESTROVA_SIM_NODES"]
held = [os.open(node, os.O_RDWR) for _ in range(int(sys.argv[1]))]
for fd in held[:10]:
    os.close(fd)  # closed descriptors make room again
held += [os.open(node, os.O_RDWR) for _ in range(10)]' "$opens" 2>"$work/err"
    local actual=$?
    if [ "$actual" != "$status" ] || [ "$(head -n 1 "$work/err")" != "$line" ]; then
        echo "FAIL $opens opens: status $actual (expected $status), stderr [$(cat "$work/err")]"
        failures=$((failures + 1))
    fi
}

check 40 0 ""
check 50 0 ""
check 51 134 "$said" # SIGABRT
echo "$failures failed"
[ "$failures" = 0 ]
