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

echo "$failures failed"
[ "$failures" = 0 ]
