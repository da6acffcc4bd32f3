#!/usr/bin/env bash
# Debian's USB tools (usbutils) on the simulated bus: each reads the simulated devices as it
# reads real ones, with status 0 and nothing on stderr (no missing attribute, no request the
# board refuses that a real device answers).
# Usage: usb_tools_test.sh KESTROVA_SIM
set -uo pipefail
sim=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME PATTERNS SIM_ARGS... -- COMMAND...: status 0, an empty stderr, and a line of
# stdout matching each of PATTERNS (extended regular expressions, one per line).
check() {
    local name=$1 patterns=$2
    shift 2
    "$sim" "$@" >"$work/out" 2>"$work/err"
    local status=$? missing="" pattern
    while IFS= read -r pattern; do
        [ -z "$pattern" ] || grep -Eq -- "$pattern" "$work/out" || missing="$missing [$pattern]"
    done <<<"$patterns"
    if [ "$status" != 0 ] || [ -s "$work/err" ] || [ -n "$missing" ]; then
        echo "FAIL $name: status $status, missing:$missing"
        echo "  stderr: [$(cat "$work/err")]"
        echo "  stdout: [$(cat "$work/out")]"
        failures=$((failures + 1))
    fi
}

board_block='^T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12  MxCh= 0$
^D:  Ver= 1.10 Cls=ff\(vend.\) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1$
^P:  Vendor=16c0 ProdID=05dc Rev=01.00$
^S:  Manufacturer=Kestrova USB$
^S:  Product=Kestrova32 DAQ$
^S:  SerialNumber=KD-0001$
^C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA$
^I:  If#= 0 Alt= 0 #EPs= 0 Cls=ff\(vend.\) Sub=00 Prot=00 Driver=\(none\)$'
hub_block='^T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 4$
^D:  Ver= 2.00 Cls=09\(hub  \) Sub=00 Prot=01 MxPS=64 #Cfgs=  1$
^P:  Vendor=1d6b ProdID=0002 Rev=[0-9]{2}\.[0-9]{2}$
^C:  #Ifs= 1 Cfg#= 1 Atr=e0 MxPwr=0mA$
^I:  If#= 0 Alt= 0 #EPs= 1 Cls=09\(hub  \) Sub=00 Prot=00 Driver=hub$
^E:  Ad=81\(I\) Atr=03\(Int\.\) MxPS=   4 Ivl=256ms$'

check "lsusb" '^Bus 001 Device 002: ID 16c0:05dc
^Bus 001 Device 001: ID 1d6b:0002' -- lsusb
check "lsusb -v of the board" '^  bcdUSB +1\.10$
^  bDeviceClass +255 
^  iManufacturer +1 Kestrova USB$
^  iProduct +2 Kestrova32 DAQ$
^  iSerial +3 KD-0001$
^    bConfigurationValue +1$
^    MaxPower +100mA$
^Device Status: +0x0000$
^  \(Bus Powered\)$' -- lsusb -v -d 16c0:05dc
check "lsusb -t" '^/:  Bus 01\.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 480M$
^    \|__ Port 1: Dev 2, If 0, Class=Vendor Specific Class, Driver=, 12M$' -- lsusb -t
check "usb-devices" "$hub_block
$board_block" -- usb-devices
check "lsusb -t, four devices" '^/:  Bus 01\.Port 1: Dev 1, Class=root_hub, Driver=xhci_hcd/4p, 480M$
^    \|__ Port 1: Dev [0-9], If 0, Class=Vendor Specific Class, Driver=, 12M$
^    \|__ Port 4: Dev [0-9], If 0, Class=Vendor Specific Class, Driver=, 12M$' \
    --others 2 --boards 2 -- lsusb -t
check "usb-devices, six devices on six ports" '^T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 6$
^T:  Bus=01 Lev=01 Prnt=[0-9]+ Port=05 Cnt=[0-9]+ Dev#=  7 Spd=12  MxCh= 0$
^S:  SerialNumber=KD-0006$' --boards 6 -- usb-devices

# Unplugged, the board leaves sysfs with its interface; plugged in again, it is back as it was.
rm -f "$work/fifo"
check "usb-devices across an unplug" "$board_block
^unplugged: 1 devices, 1-1 gone
$board_block" --control "$work/fifo" --log "$work/log" -- env FIFO="$work/fifo" LOG="$work/log" sh -c '
    wait_for() { for _ in $(seq 200); do grep -qx "$1" "$LOG" && return; sleep 0.05; done; }
    usb-devices
    echo "unplug 1" >"$FIFO"; wait_for "event=unplug dev=$KESTROVA_SIM_NODES"
    devices=$(usb-devices | grep -c "^T:")
    [ -e /sys/bus/usb/devices/1-1 ] || [ -e /sys/bus/usb/devices/1-1:1.0 ] || gone="1-1 gone"
    echo "unplugged: $devices devices, $gone"
    echo "plug 1" >"$FIFO"; wait_for "event=plug dev=$KESTROVA_SIM_NODES"
    usb-devices'

echo "$failures failed"
[ "$failures" = 0 ]
