#!/usr/bin/env bash
# Runs the library on a real Linux kernel: boots Debian's own kernel under QEMU with boards
# from kestrova-usbredir on its xHCI controller, and runs the table of checks of
# tests/vm/vm_guest.cpp inside (enumeration, udev's rule, users in and outside plugdev,
# every operation's request, hot-plug, the kernel's timeout, two boards).
# Prints "vm-test: N passed, N failed"; on a failure also the guest's console log.
# Exits non-zero on any failure. See docs/vm-test.md.
# Usage: scripts/vm-test.sh [BUILD-FOLDER]: builds in BUILD-FOLDER, a build tree configured
# with KESTROVA_BUILD_USBREDIR=ON (scripts/test.sh passes its own), else in build/vm.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

# QEMU, the kernel and the guest's userland, all from Debian packages.
scripts/install-packages.sh build-essential cmake pkg-config libusb-dev nlohmann-json3-dev zlib1g-dev libusbredirparser-dev \
    qemu-system-x86 linux-image-amd64 busybox-static udev

build=${1:-build/vm}
if [ $# -eq 0 ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTROVA_WERROR=ON \
        -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_USBREDIR=ON \
        -DKESTROVA_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target KestrovaDAQ KestrovaBoard kestrova kestrova-usbredir \
    vm_guest

# The newest installed kernel and its modules.
kernel=$(ls /boot/vmlinuz-* | sort -V | tail -n 1)
version=${kernel#/boot/vmlinuz-}
modules=/lib/modules/$version/kernel/drivers/usb

work=$(mktemp -d /tmp/kestrova-vm.XXXXXX) # the sockets live here, out of other users' reach
emulator=
cleanup() {
    [ -n "$emulator" ] && kill "$emulator" 2>/dev/null && wait "$emulator" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the initramfs, from this machine's own files ----
root=$work/root
mkdir -p "$root"/{bin,dev,etc/udev/rules.d,lib/systemd,lib/udev,lib64,modules,proc,run,sys,tmp,usr/bin,usr/lib}

# Copies a program or library (following links) to the same path in the guest, with every
# shared library it needs.
install_with_libraries() {
    local file=$1 target=${2:-$1}
    mkdir -p "$root$(dirname "$target")"
    cp -L "$file" "$root$target"
    ldd "$file" | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}' | while read -r library; do
        [ -e "$root$library" ] && continue
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
}

cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for module in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci; do
    cp "$modules/$module.ko" "$root/modules/"
done
install_with_libraries /bin/udevadm
ln -s /bin/udevadm "$root/lib/systemd/systemd-udevd"
cp -r /lib/udev/rules.d "$root/lib/udev/"
cp packaging/linux/60-kestrova-daq.rules "$root/etc/udev/rules.d/"
# The libraries in the loader's path: the build folder may not be there in the guest (a
# checkout under /tmp is hidden by the guest's own /tmp).
install_with_libraries "$build/libKestrovaDAQ.so.1" /usr/lib/libKestrovaDAQ.so.1
install_with_libraries "$build/libKestrovaBoard.so.1" /usr/lib/libKestrovaBoard.so.1
install_with_libraries "$build/kestrova" /usr/bin/kestrova
install_with_libraries "$build/vm_guest" /usr/bin/vm_guest
printf '/lib/x86_64-linux-gnu\n/usr/lib/x86_64-linux-gnu\n/usr/lib\n' >"$root/etc/ld.so.conf"
ldconfig -r "$root"

# Two ordinary users: alice in plugdev, bob not. The system groups come from this machine,
# so that the default rules find the groups they name.
plugdev_gid=$(getent group plugdev | cut -d: -f3)
{
    echo "root:x:0:0:root:/root:/bin/sh"
    echo "alice:x:1000:1000:in plugdev:/tmp:/bin/sh"
    echo "bob:x:1001:1001:outside plugdev:/tmp:/bin/sh"
} >"$root/etc/passwd"
{
    awk -F: '$3 < 1000 && $1 != "plugdev" {print $1 ":x:" $3 ":"}' /etc/group
    echo "plugdev:x:$plugdev_gid:alice"
    echo "alice:x:1000:"
    echo "bob:x:1001:"
} >"$root/etc/group"
printf 'passwd: files\ngroup: files\n' >"$root/etc/nsswitch.conf"

cat >"$root/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
for module in usb-common usbcore xhci-hcd xhci-pci; do
    insmod /modules/$module.ko
done
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add --type=subsystems
udevadm trigger --action=add --type=devices
udevadm settle --timeout=30
/usr/bin/vm_guest run /usr/lib/libKestrovaDAQ.so.1 /usr/bin/kestrova /dev/ttyS1
echo "vm_guest exited with status $?"
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/initrd.gz"

# ---- the emulator: the board, a look-alike with another product string, a second board
# that starts unplugged ----
"$build/kestrova-usbredir" --log "$work/requests.log" --control "$work/control.sock" \
    --boards 3 --board "2:product=Kestrova32 DAQ clone" --unplugged 3 \
    -- "$work/board1.sock" "$work/board2.sock" "$work/board3.sock" &
emulator=$!
for _ in $(seq 50); do
    [ -S "$work/control.sock" ] && break
    sleep 0.1
done

console=$work/console.log
qemu_status=0
# no_timer_check: under software emulation on a busy host the kernel's check of the IO-APIC
# timer can see too few ticks and panic ("IO-APIC + timer doesn't work").
timeout 400 qemu-system-x86_64 -accel tcg -m 512 -nodefaults -display none -no-reboot \
    -kernel "$kernel" -initrd "$work/initrd.gz" -append "console=ttyS0 panic=-1 no_timer_check" \
    -chardev "file,id=console,path=$console" -serial chardev:console \
    -chardev "socket,id=control,path=$work/control.sock" -serial chardev:control \
    -device qemu-xhci,id=xhci \
    -chardev "socket,id=board1,path=$work/board1.sock" -device usb-redir,chardev=board1,bus=xhci.0 \
    -chardev "socket,id=board2,path=$work/board2.sock" -device usb-redir,chardev=board2,bus=xhci.0 \
    -chardev "socket,id=board3,path=$work/board3.sock" -device usb-redir,chardev=board3,bus=xhci.0 \
    || qemu_status=$?

mkdir -p "$build/run"
cp "$console" "$work/requests.log" "$build/run/" 2>/dev/null || true
tr -d '\r' <"$console" >"$work/console.txt"
passed=$(grep -c '^PASS ' "$work/console.txt" || true)
failed=$(grep -c '^FAIL ' "$work/console.txt" || true)
grep -E '^(FAIL|INFO) ' "$work/console.txt" || true
echo "guest dmesg on the board's enumeration:"
grep -E 'usb [0-9]+-[0-9]+: (new full-speed|New USB device|Product|Manufacturer|SerialNumber)' \
    "$work/console.txt" | head -n 6 || true
finished=yes
grep -q '^vm_guest: [0-9]* passed, [0-9]* failed' "$work/console.txt" || finished=no
echo "vm-test: $passed passed, $failed failed ($(($(date +%s) - started)) s)"
if [ "$failed" -ne 0 ] || [ "$finished" = no ] || [ "$qemu_status" -ne 0 ]; then
    [ "$finished" = no ] && echo "vm-test: the guest did not finish (QEMU status $qemu_status)"
    echo "---- guest console log ----"
    cat "$work/console.txt"
    exit 1
fi
