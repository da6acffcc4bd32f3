#!/usr/bin/env bash
# kestrova-sim's control pipe: a line ends at its newline or where its writer closes the
# pipe, and a bad line is echoed escaped and, past 80 bytes, cut short.
# Usage: control_pipe_test.sh KESTROVA_SIM
set -uo pipefail
sim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }
want="want 'unplug K' or 'plug K', K from 1"

# check NAME WANT_EVENTS WANT_ERR WRITE...: each WRITE, "N:TEXT", comes from a writer of its
# own, which opens the pipe, writes TEXT (printf %b) and closes it; the next writer waits
# until N more events or diagnostics show (a close ends a line only when no other writer has
# the pipe open). A last line for a board that does not exist shows once all is read.
check() {
    local name=$1 events=$2 err=$3
    shift 3
    rm -rf "$work/case" && mkdir "$work/case"
    local i=0 w
    for w in "$@"; do
        printf '%b' "${w#*:}" >"$work/case/write$i"
        echo "${w%%:*}" >"$work/case/effects$i"
        i=$((i + 1))
    done
    "$sim" --control "$work/case/fifo" --log "$work/case/log" -- \
        env DIR="$work/case" sh -c '
            effects() { cat "$DIR/log" "$DIR/err" 2>/dev/null | wc -l; }
            want=0 i=0
            while [ -e "$DIR/write$i" ]; do
                cat "$DIR/write$i" >"$DIR/fifo"
                want=$((want + $(cat "$DIR/effects$i")))
                for _ in $(seq 200); do [ "$(effects)" -ge "$want" ] && break; sleep 0.05; done
                i=$((i + 1))
            done
            echo "plug 9" >"$DIR/fifo"
            for _ in $(seq 200); do grep -q "there is no board 9" "$DIR/err" && exit 0; sleep 0.05; done
            exit 1' 2>"$work/case/err"
    local status=$?
    local actual_events actual_err
    actual_events=$(grep '^event=' "$work/case/log" | cut -d' ' -f1 | tr '\n' ' ')
    actual_err=$(grep -v 'there is no board 9' "$work/case/err")
    if [ "$status" != 0 ] || [ "$actual_events" != "$events" ] || [ "$actual_err" != "$err" ]; then
        echo "FAIL $name: status $status"
        echo "  events: [$actual_events] (expected [$events])"
        echo "  stderr: [$actual_err]"
        echo "  expected: [$err]"
        failures=$((failures + 1))
    fi
}

x80=$(repeat x 80)
x81=$(repeat x 81)
escapes20=$(for _ in $(seq 20); do printf '\\x1b'; done)
check "a line ends where its writer closes" "event=unplug event=plug " "" \
    "1:unplug 1" "1:plug 1"
check "newline, then a line ended by the close" "event=unplug event=plug " "" \
    "2:unplug 1\nplug 1"
check "an unfinished bad line" "" "kestrova-sim: bad control line 'replug 1' ($want)" \
    "1:replug 1"
check "80 bytes are echoed whole" "" "kestrova-sim: bad control line '$x80' ($want)" \
    "1:$x80\n"
check "81 bytes are cut" "" "kestrova-sim: bad control line '$x80...' (81 bytes; $want)" \
    "1:$x81\n"
check "100000 bytes are cut, the next line is read" "event=unplug " \
    "kestrova-sim: bad control line '$x80...' (100000 bytes; $want)" \
    "2:$(repeat x 100000)\nunplug 1\n"
check "control bytes are escaped, then cut" "" \
    "kestrova-sim: bad control line '$escapes20...' (100 bytes; $want)" \
    "1:$(repeat '\033' 100)"

echo "$failures failed"
[ "$failures" = 0 ]
