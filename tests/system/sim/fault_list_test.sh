#!/usr/bin/env bash
# `kestrova list` on boards that misbehave (kestrova-sim --fault, --delay, long strings): what
# it lists, its exit status 0, its warnings (none unless a case names one), and every device
# node closed again (--counts).
# Usage: fault_list_test.sh KESTROVA_SIM KESTROVA_TOOL
set -uo pipefail
sim=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

board='VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ"'
s62=$(printf 'S%.0s' {1..62})
m62=$(printf 'M%.0s' {1..62})

# lists LABEL EXPECTED_STDOUT SIM_ARGS... -- LIST_ARGS...; stderr must be empty, or
# $expected_err when warns sets it.
expected_err=
lists() {
    local label=$1 expected=$2
    shift 2
    local sim_args=()
    while [ "$1" != -- ]; do
        sim_args+=("$1")
        shift
    done
    shift
    local out status
    out=$("$sim" "${sim_args[@]}" --counts "$work/counts" -- "$tool" list "$@" 2>"$work/err")
    status=$?
    # The tool's listing lines end in the device's location, which its own tests check.
    out=$(printf '%s\n' "$out" | sed 's| location=[0-9]*/[0-9]*$||')
    if [ "$status" != 0 ] || [ "$out" != "$expected" ] || [ "$(cat "$work/err")" != "$expected_err" ]; then
        echo "FAIL $label: status $status"
        echo "  stdout:   [$out]"
        echo "  expected: [$expected]"
        echo "  stderr:   [$(cat "$work/err")]"
        echo "  expected: [$expected_err]"
        failures=$((failures + 1))
    fi
    if grep -qv ' opens=\([0-9]*\) closes=\1$' "$work/counts"; then
        echo "FAIL $label: a node left open: $(cat "$work/counts")"
        failures=$((failures + 1))
    fi
}

# Vendor requests failing or answered wrongly do not touch the listing.
lists reply-length-0 "$board serial=\"KD-0001\"" --fault reply-length=0 --
lists reply-length-64 "$board serial=\"KD-0001\"" --fault reply-length=64 --
for error in EIO ENODEV EOVERFLOW EPROTO EINTR; do
    lists "errno=$error" "$board serial=\"KD-0001\"" --fault "errno=$error" --
done
lists delay "$board serial=\"KD-0001\"" --delay 20 --
# A node that cannot be opened is not found by libusb 0.1's scan at all.
lists no-open "" --fault no-open -- --all
lists no-open-first "$board serial=\"KD-0002\"" --boards 2 --board 1:fault=no-open --
# warns LABEL EXPECTED_STDERR, then the arguments of lists.
warns() {
    expected_err=$2
    lists "$1" "${@:3}"
    expected_err=
}
# A node that can be read but not written is listed by the scan and opened read-only, but the
# kernel refuses its string query, as on a node no udev rule has given to plugdev.
warns read-only 'Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: error sending control message: Operation not permitted' \
    "" --fault read-only --
warns read-only-first 'Warning: cannot query manufacturer for VID=0x16c0 PID=0x05dc: error sending control message: Operation not permitted' \
    "$board serial=\"KD-0002\"" --boards 2 --board 1:fault=read-only --
# A wrong descriptor type reads as an empty string, so the board does not pass as the board.
lists string-type "" --fault string-type=2 --
lists string-type-all 'VID=0x16c0 PID=0x05dc vendor="" product=""' --fault string-type=2 -- --all
# A bLength shorter than the string cuts it (libusb's query keeps the characters inside it);
# a longer one fails libusb's query and the library's direct read gets the whole string; 128
# and more read as empty (libusb 0.1 keeps bLength in a signed char).
lists string-blength-short 'VID=0x16c0 PID=0x05dc vendor="Kest" product="Kest" serial="KD-0"' \
    --fault string-blength=10 -- --all
lists string-blength-long "$board serial=\"KD-0001\"" --fault string-blength=100 --
lists string-blength-signed 'VID=0x16c0 PID=0x05dc vendor="" product=""' \
    --fault string-blength=200 -- --all
# Strings of 62 characters are read whole, of 63 (bLength 128) as empty.
lists serial-62 "$board serial=\"$s62\"" --serial "$s62" --
lists serial-63 "$board" --serial "${s62}T" --
lists manufacturer-62 \
    "VID=0x16c0 PID=0x05dc vendor=\"$m62\" product=\"Kestrova32 DAQ\" serial=\"KD-0001\"" \
    --manufacturer "$m62" -- --all
lists manufacturer-63 'VID=0x16c0 PID=0x05dc vendor="" product="Kestrova32 DAQ" serial="KD-0001"' \
    --manufacturer "${m62}M" -- --all

echo "$failures failed"
[ "$failures" = 0 ]
