#!/usr/bin/env bash
# kestrova-sim's own command line: exit statuses, refused options, the simulated devices as
# libusb lists them (through the kestrova tool's listing), the counts file, and board state
# that outlives one process.
# Usage: sim_cli_test.sh KESTROVA_SIM KESTROVA_TOOL
set -uo pipefail
sim=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS EXPECTED_STDOUT [SIM_ARGS...]: runs kestrova-sim SIM_ARGS and compares.
expect() {
    local status=$1 expected=$2
    shift 2
    local out actual
    out=$("$sim" "$@" 2>"$work/err")
    actual=$?
    # The tool's listing lines end in the device's location, which its own tests check.
    out=$(printf '%s\n' "$out" | sed 's| location=[0-9]*/[0-9]*$||')
    if [ "$actual" != "$status" ] || [ "$out" != "$expected" ]; then
        echo "FAIL kestrova-sim $*: status $actual (expected $status)"
        echo "  stdout: [$out]"
        echo "  expected: [$expected]"
        echo "  stderr: [$(cat "$work/err")]"
        failures=$((failures + 1))
    fi
}

# refused SIM_ARGS...: status 2, one diagnostic line with the prefix, COMMAND never run.
refused() {
    expect 2 "" "$@" -- echo ran
    if ! grep -qx 'kestrova-sim: .*' "$work/err" || [ "$(wc -l <"$work/err")" != 1 ]; then
        echo "FAIL kestrova-sim $*: diagnostic [$(cat "$work/err")]"
        failures=$((failures + 1))
    fi
}

# COMMAND's exit status, its death by a signal, and a command that cannot start.
expect 0 "" -- true
expect 7 "" -- sh -c 'exit 7'
expect 143 "" -- sh -c 'kill -TERM $$'
expect 127 "" -- "$work/no-such-program"

# COMMAND starts with the signal dispositions and mask kestrova-sim was given, though the
# libraries kestrova-sim loads ignore SIGPIPE in its own process, and it handles SIGHUP.
for given in --default-signal=PIPE --ignore-signal=PIPE --ignore-signal=PIPE,HUP \
    --block-signal=USR2; do
    direct=$(env "$given" grep -E '^Sig(Ign|Blk):' /proc/self/status)
    simulated=$(env "$given" "$sim" -- grep -E '^Sig(Ign|Blk):' /proc/self/status)
    if [ "$simulated" != "$direct" ]; then
        echo "FAIL env $given kestrova-sim: COMMAND has [$simulated], not [$direct]"
        failures=$((failures + 1))
    fi
done

refused --bogus
refused --boards x
refused --boards -1
refused --others many
refused --vid 12345
refused --pid xyz
refused --fault melt
refused --stall-request 256
refused --board 2:serial=a
refused --board 0:serial=a
refused --board 1:colour=red
refused --board 1:fault=melt
refused --board 1
expect 2 "" --boards 1
expect 2 "" --log
refused --log ''
refused --log=
refused --counts ''
refused --control ''

# IDs take the kestrova tool's syntax: hex, with or without 0x or 0X, leading zeros allowed.
for id in 16c0 0x16c0 0X16C0 016c0 0x00016c0; do
    expect 0 "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\" serial=\"KD-0001\"" \
        --vid "$id" -- "$tool" list --vid "$id"
done
for id in '' 0x 0X x16c0 -16c0 +16c0 ' 16c0' 16c0g 10000 0x10000 0x0x1; do
    refused --vid "$id"
    "$tool" list --vid "$id" >/dev/null 2>&1
    status=$?
    if [ "$status" != 2 ]; then
        echo "FAIL kestrova list --vid '$id': status $status, while kestrova-sim refuses it"
        failures=$((failures + 1))
    fi
done

# Nothing of kestrova-sim's own is left in TMPDIR, however it ends: its setup failing after
# the test bed exists (a bad --counts or --control path, no preload library beside it),
# COMMAND failing or killed, kestrova-sim itself stopped by a signal.
mkdir "$work/tmp" "$work/lonely"
cp "$sim" "$work/lonely/kestrova-sim"
touch "$work/taken"
leaves_nothing() {
    local status=$1
    shift
    TMPDIR="$work/tmp" expect "$status" "" "$@"
    if [ -n "$(ls -A "$work/tmp")" ]; then
        echo "FAIL kestrova-sim $* left [$(ls -A "$work/tmp")] in TMPDIR"
        failures=$((failures + 1))
        rm -rf "${work:?}/tmp/"*
    fi
}
leaves_nothing 0 -- true
leaves_nothing 2 --counts "$work/no-such-folder/counts" -- echo ran
leaves_nothing 2 --control "$work/no-such-folder/fifo" -- echo ran
leaves_nothing 2 --control "$work/taken" -- echo ran
sim_before=$sim
sim="$work/lonely/kestrova-sim"
leaves_nothing 2 -- echo ran
sim=$sim_before
leaves_nothing 143 --control "$work/fifo" -- sh -c 'kill -TERM $$'
leaves_nothing 143 --control "$work/fifo" -- sh -c 'kill -TERM $PPID; exec sleep 10'
if [ -e "$work/fifo" ]; then
    echo "FAIL the control pipe outlived kestrova-sim"
    failures=$((failures + 1))
fi

# Signals on the inputs, read through the tool: a constant, noise of one value, and every
# other input as before (another channel, an undriven port, the first board of two).
expect 0 "7" --analog 3=const:7 -- "$tool" read-analog 3
expect 0 "80" --analog 3=const:7 -- "$tool" read-analog 2
expect 0 "-1" --analog=0=noise:255:255:9 -- "$tool" read-analog 0
expect 0 "0" --input B=counter:1000 -- "$tool" read-all-port 0 # port A is not driven
expect 0 "48" --boards 2 --board 2:analog=1=const:5 -- "$tool" read-analog 1 # board 1's
refused --analog 8=const:1
refused --analog 0=sine:2:0
refused --input E=counter:10
refused --board 1:input=A=counter:0

board() { echo "VID=0x16c0 PID=0x05dc vendor=\"Kestrova USB\" product=\"Kestrova32 DAQ\"$1"; }
other1='VID=0x1d6b PID=0x0002 vendor="Linux Foundation" product="Other device 1" serial="OTHER-1"'
other2='VID=0x16c0 PID=0x05dd vendor="Kestrova USB" product="Kestrova32 DAQ" serial="OTHER-2"'

# The devices in bus order, as libusb sees them.
expect 0 "$(board ' serial="KD-0001"')" -- "$tool" list --all
expect 0 "" --boards 0 -- "$tool" list --all
expect 0 "$(board ' serial="KD-0001"'; board ' serial="KD-0002"'; board ' serial="KD-0003"')" \
    --boards 3 -- "$tool" list --all
expect 0 "$other1
$other2
$(board ' serial="KD-0001"')" --others 2 -- "$tool" list --all
expect 0 "$(board ' serial="KD-0001"'; board ''; board '')" \
    --boards 3 --board 2:serial= --board 3:serial=- -- "$tool" list --all
expect 0 "$(board ''; board '')" --boards 2 --serial - -- "$tool" list --all
expect 0 'VID=0x1234 PID=0x00ff vendor="Acme" product="Probe" serial="S1"
VID=0x1234 PID=0x00ff vendor="Acme" product="Probe" serial="S1"' \
    --boards 2 --vid 1234 --pid=0x00ff --manufacturer Acme --product Probe --serial S1 \
    -- "$tool" list --all
expect 0 "$(board ' serial="KD-0001"')
VID=0x16c0 PID=0x05dc vendor=\"kestrova usb\" product=\"Kestrova32 DAQ\" serial=\"KD-0002\"" \
    --boards 2 --board '2:manufacturer=kestrova usb' -- "$tool" list --all

# Device strings reach sysfs verbatim, and a newline in one cannot add attributes of its own
# (1-1 is the board, usb1 the root hub).
hostile=$'X\nA: idVendor=dead'
expect 0 "16c0
$hostile" --manufacturer "$hostile" -- \
    sh -c 'cat /sys/bus/usb/devices/1-?/idVendor; echo; cat /sys/bus/usb/devices/1-?/manufacturer'

# The counts file lists the nodes of KESTROVA_SIM_NODES in bus order, first with zeros,
# at the end with the opens and closes: one call opens the board once more than libusb's
# scan opens every node.
expect 0 "" --others 1 --boards 2 --counts "$work/counts" -- \
    sh -c 'for n in $KESTROVA_SIM_NODES; do echo "dev=$n opens=0 closes=0"; done >"$0"' \
    "$work/expected"
if ! cmp -s "$work/counts" "$work/expected"; then
    echo "FAIL initial counts: [$(cat "$work/counts")] for nodes [$(cat "$work/expected")]"
    failures=$((failures + 1))
fi
expect 0 "7" --others 1 --counts "$work/counts" -- "$tool" avr 7
mapfile -t counts <"$work/counts"
other_opens=$(echo "${counts[0]}" | sed -n 's/.* opens=\([0-9]*\) closes=\1$/\1/p')
board_opens=$(echo "${counts[1]}" | sed -n 's/.* opens=\([0-9]*\) closes=\1$/\1/p')
if [ ${#counts[@]} != 2 ] || [ -z "$other_opens" ] ||
    [ "$board_opens" != $((other_opens + 1)) ]; then
    echo "FAIL counts after avr: [${counts[*]}]"
    failures=$((failures + 1))
fi

# The boards' state lives as long as kestrova-sim, across the processes of COMMAND.
expect 0 "42" -- sh -c '"$0" write-eeprom 5 42 >/dev/null && "$0" read-eeprom 5' "$tool"
expect 0 "0" -- sh -c '"$0" on-off-all-port 1 3 >/dev/null; "$0" read-all-port 0' "$tool"

# Hot-plug through the control pipe: an unplugged board is not found (exit 1, the library's
# not-found line), bad lines are reported and ignored, the replugged board answers with its
# state; the pipe is gone afterwards. Each command waits until the log shows the event.
control_script='
send() {
    echo "$1" >"$FIFO"
    for _ in $(seq 200); do grep -qx "$2" "$LOG" && return; sleep 0.05; done
    echo "never logged: $2"
}
"$TOOL" on-off-all-port 1 9
send "unplug 1" "event=unplug dev=$KESTROVA_SIM_NODES"
"$TOOL" read-all-port 1
echo "status $?"
printf "unplug 1\nplug 2\nplug\nplug 1 x\nreplug 1\n\033[31m\n" >"$FIFO"
send "plug 1" "event=plug dev=$KESTROVA_SIM_NODES"
"$TOOL" read-all-port 1
'
expect 0 "9
status 1
9" --control "$work/fifo" --log "$work/log" -- \
    env FIFO="$work/fifo" LOG="$work/log" TOOL="$tool" sh -c "$control_script"
not_found='Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc'
want="$not_found
kestrova-sim: control: board 1 is already unplugged
kestrova-sim: control: there is no board 2
kestrova-sim: bad control line 'plug' (want 'unplug K' or 'plug K', K from 1)
kestrova-sim: bad control line 'plug 1 x' (want 'unplug K' or 'plug K', K from 1)
kestrova-sim: bad control line 'replug 1' (want 'unplug K' or 'plug K', K from 1)
kestrova-sim: bad control line '\\x1b[31m' (want 'unplug K' or 'plug K', K from 1)"
if [ "$(cat "$work/err")" != "$want" ]; then
    echo "FAIL control diagnostics: [$(cat "$work/err")]"
    failures=$((failures + 1))
fi
if [ "$(grep -c '^event=' "$work/log")" != 2 ] || [ -e "$work/fifo" ]; then
    echo "FAIL control: events [$(grep '^event=' "$work/log")], pipe left: $(ls "$work")"
    failures=$((failures + 1))
fi
# The control pipe is never made over an existing file.
refused --control "$work/taken"
if [ ! -f "$work/taken" ]; then
    echo "FAIL --control replaced an existing file"
    failures=$((failures + 1))
fi

echo "$failures failed"
[ "$failures" = 0 ]
