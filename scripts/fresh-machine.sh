#!/usr/bin/env bash
# A newcomer's first steps, checked on a fresh machine: a minimal Debian 12 (debootstrap
# --variant=minbase) with nothing added but git and ca-certificates, holding a clone of the
# committed HEAD. In it, as root: scripts/demo.sh (its table and its no-board exit status),
# the commands of the README's quick start from source as written, then the installed
# tools; then the Debian packages on a second machine and, after their purge, the Python
# wheel in a venv there. Prints one line per check and "N passed, N failed"; exits non-zero on any failure.
#
# Needs root. The pristine base tree and the downloaded packages are kept between runs under
# /var/cache/kestrova-daq (or $KESTROVA_FRESH_CACHE); each run works on a copy of the tree,
# which it unmounts and removes on every exit path. Logs go to build/fresh-machine/.
# To add a check: a function that returns non-zero on failure, and a `check` line below.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

suite=bookworm
cache=${KESTROVA_FRESH_CACHE:-/var/cache/kestrova-daq}
base=$cache/$suite-minbase
apt_archives=$cache/apt-archives
logs=$checkout/build/fresh-machine
project=/root/kestrova-daq # the clone, inside the machine
prefix=/usr/local          # where the quick start installs
# kestrova list's line for kestrova-sim's one board, the first device node of its bus.
board='VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" serial="KD-0001" location=001/002'

machine=""   # the machine's root folder (a copy of $base)
mounts=()    # mounted inside it, in mount order
passed=0
failed=0
stage=setup  # setup, checks
started=$SECONDS

# --- The machine ---------------------------------------------------------------------------

# The Debian mirror this machine installs from (the first one serving $suite).
debian_mirror() {
    local sources=/etc/apt/sources.list.d/debian.sources mirror=""
    if [ -r "$sources" ]; then
        mirror=$(awk -v suite="$suite" '
            function take() { if (uri != "" && served && !done) { print uri; done = 1 } }
            /^[ \t]*$/ { take(); uri = ""; served = 0; next }
            $1 == "URIs:" { uri = $2 }
            $1 == "Suites:" { for (i = 2; i <= NF; i++) if ($i == suite) served = 1 }
            END { take() }' "$sources")
    fi
    echo "${mirror:-http://deb.debian.org/debian}"
}

# The pristine base tree, made once: a debootstrap that stops half-way leaves no base behind.
make_base() {
    if [ -d "$base" ]; then
        echo "base tree: $base (cached)"
        return
    fi
    local mirror
    mirror=$(debian_mirror)
    scripts/install-packages.sh debootstrap
    echo "base tree: debootstrap --variant=minbase $suite from $mirror"
    rm -rf --one-file-system "$base.partial"
    debootstrap --variant=minbase "$suite" "$base.partial" "$mirror" >>"$logs/setup.log" 2>&1
    mv "$base.partial" "$base"
}

machine_mounts=(/proc /sys /dev /dev/pts /var/cache/apt/archives)

mount_in_machine() { # SOURCE TARGET_IN_MACHINE
    mount --bind "$1" "$machine$2"
    mounts+=("$machine$2")
}

# Runs a command in the machine as root, with the environment of a fresh login and no input.
# `sudo` is a shim there that runs its command: the checks run as root, and a user runs the
# same commands with the real sudo.
in_machine() {
    chroot "$machine" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        DEBIAN_FRONTEND=noninteractive \
        PATH=/opt/fresh-machine/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        "$@" </dev/null
}

# A copy of the base tree with this machine's apt sources and name servers, proc, sys and dev
# mounted, git and ca-certificates installed and the checkout cloned into $project.
make_machine() {
    machine=$(mktemp -d "$cache/machine.XXXXXX")
    cp -a "$base/." "$machine/"
    if [ -r /etc/apt/sources.list.d/debian.sources ]; then
        cp /etc/apt/sources.list.d/debian.sources "$machine/etc/apt/sources.list.d/"
        rm -f "$machine/etc/apt/sources.list"
    fi
    cp -L /etc/resolv.conf "$machine/etc/resolv.conf"
    # No standard input here, and no recommended packages, to keep the check short.
    printf 'APT::Get::Assume-Yes "true";\nAPT::Install-Recommends "false";\n' \
        >"$machine/etc/apt/apt.conf.d/90fresh-machine"
    mkdir -p "$machine/opt/fresh-machine/bin" "$apt_archives"
    printf '#!/bin/sh\nexec "$@"\n' >"$machine/opt/fresh-machine/bin/sudo"
    chmod 755 "$machine/opt/fresh-machine/bin/sudo"

    local target
    for target in "${machine_mounts[@]}"; do
        case $target in
        /var/cache/apt/archives) mount_in_machine "$apt_archives" "$target" ;;
        *) mount_in_machine "$target" "$target" ;;
        esac
    done

    in_machine apt-get update -q >>"$logs/setup.log" 2>&1
    in_machine apt-get install -q git ca-certificates >>"$logs/setup.log" 2>&1
    git -c advice.detachedHead=false clone -q --no-hardlinks "$checkout" "$machine$project" \
        >>"$logs/setup.log" 2>&1
    echo "machine: $machine, commit $(git -C "$machine$project" log -1 --format='%h %s')"
}

# Unmounts everything, then removes the machine, unless something there is still mounted.
remove_machine() {
    local i busy=0
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        umount "${mounts[i]}" 2>/dev/null || umount --lazy "${mounts[i]}" || true
        if mountpoint -q "${mounts[i]}"; then
            echo "still mounted: ${mounts[i]}" >&2
            busy=1
        fi
    done
    mounts=()
    if [ -n "$machine" ] && [ "$busy" = 0 ]; then
        rm -rf --one-file-system "$machine"
    elif [ -n "$machine" ]; then
        echo "left in place: $machine" >&2
    fi
    machine=""
}

# Machines that a killed run left behind; removed unless something is still mounted there.
remove_stale_machines() {
    local stale target
    for stale in "$cache"/machine.*; do
        [ -d "$stale" ] || continue
        for target in "${machine_mounts[@]}"; do
            if mountpoint -q "$stale$target"; then
                echo "left in place (still mounted): $stale$target" >&2
                continue 2
            fi
        done
        rm -rf --one-file-system "$stale"
    done
}

finish() {
    local status=$?
    exec 1>&3 2>&4 # a signal may have come in while a step's output went to its log
    if [ "$stage" = setup ]; then
        echo "FAIL setting up the fresh machine (exit status $status); the end of $logs/setup.log:"
        tail -n 30 "$logs/setup.log" 2>/dev/null | sed 's/^/    /'
        failed=$((failed + 1))
    elif [ "$status" != 0 ]; then
        echo "FAIL the checks stopped with exit status $status"
        failed=$((failed + 1))
    fi
    remove_machine
    echo "whole check: $((SECONDS - started)) s"
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ] && [ "$status" = 0 ] || exit 1
}

# --- Steps and checks ----------------------------------------------------------------------

# run NAME COMMAND...: runs COMMAND in the machine, in the clone; keeps its stdout, stderr and
# exit status in $logs/NAME.{out,err,status}.
run() {
    local name=$1 start=$SECONDS status=0
    shift
    in_machine sh -c 'cd "$0" && exec "$@"' "$project" "$@" \
        >"$logs/$name.out" 2>"$logs/$name.err" || status=$?
    echo "$status" >"$logs/$name.status"
    echo "ran $name in $((SECONDS - start)) s (exit status $status)"
}

# run_here NAME COMMAND...: the same on this (the building) machine, with "here" in its line.
run_here() {
    local name=$1 start=$SECONDS status=0
    shift
    "$@" >"$logs/$name.out" 2>"$logs/$name.err" || status=$?
    echo "$status" >"$logs/$name.status"
    echo "ran $name here in $((SECONDS - start)) s (exit status $status)"
}

status_of() { cat "$logs/$1.status"; }

# check DESCRIPTION FUNCTION: the function's output is shown only when it fails.
check() {
    local description=$1 status=0 output
    output=$("$2" 2>&1) || status=$?
    if [ "$status" = 0 ]; then
        echo "PASS $description"
        passed=$((passed + 1))
    else
        echo "FAIL $description"
        sed 's/^/    /' <<<"$output"
        failed=$((failed + 1))
    fi
}

# The last lines of a step's output, to show why it failed.
tails() {
    echo "exit status $(status_of "$1"); the end of its output:"
    tail -n 20 "$logs/$1.out"
    tail -n 20 "$logs/$1.err"
}

demo_table() {
    local out expected
    out=$(<"$logs/demo.out")
    expected=$(<"$machine$project/tests/system/sim/demo_expected.txt")
    if [ "$(status_of demo)" != 0 ]; then
        tails demo
        return 1
    fi
    if [[ $'\n'$out$'\n' != *$'\n'$expected$'\n'* ]]; then
        echo "the session differs from tests/system/sim/demo_expected.txt:"
        diff <(echo "$expected") <(sed -n '/^== A session/,/^== The same library/p' <<<"$out")
        return 1
    fi
}

demo_no_board() {
    local section
    section=$(sed -n '/^== The same library with no board attached ==/,$p' "$logs/demo.out")
    grep -qxF 'Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc' \
        <<<"$section" && [ "$(tail -n 1 <<<"$section")" = "exit status: 1" ] || {
        echo "the no-board part of the demo's output:"
        echo "$section"
        return 1
    }
}

# The first fenced block of the README's quick start from source ("From source" under
# "Quick start (Linux)"); the packages are checked on a machine of their own below.
quick_start_commands() {
    awk '/^#+ From source/ { section = 1; next }
         section && /^#+ / { exit }
         section && /^```/ { if (block) exit; block = 1; next }
         block { print }' "$1"
}

quick_start() {
    if [ "$(status_of quick-start)" != 0 ]; then
        tails quick-start
        return 1
    fi
}

quick_start_installs_simulator() {
    grep -qw libumockdev-dev "$logs/quick-start.sh"
}

# The optional parts as the configure step names them, and their Debian packages.
optional_parts=("the tests|libgtest-dev libgmock-dev"
    "the simulator (kestrova-sim)|umockdev libumockdev-dev"
    "the benchmarks|libbenchmark-dev"
    "the recorder's systemd service (sd_notify, kestrova-record@.service)|libsystemd-dev")
    "the HDF5 format of kestrova record (--format h5)|libhdf5-dev")

# A part whose packages the quick start left out is left out with one message that names
# them; a part whose packages are there is built without one.
configure_messages() {
    local part what packages lines count package missing bad=0
    for part in "${optional_parts[@]}"; do
        what=${part%%|*}
        packages=${part#*|}
        lines=$(grep -F -- "-- Leaving out $what: " "$logs/quick-start.out" || true)
        count=$(grep -c . <<<"$lines" || true)
        missing=0
        for package in $packages; do
            in_machine dpkg -s "$package" >/dev/null 2>&1 || missing=1
        done
        if [ "$missing" = 0 ] && [ "$count" != 0 ]; then
            echo "$what: left out although its packages are installed: $lines"
            bad=1
        elif [ "$missing" = 1 ] && [ "$count" != 1 ]; then
            echo "$what: $count messages (wanted one) with its packages missing: [$lines]"
            bad=1
        elif [ "$missing" = 1 ]; then
            for package in $packages; do
                grep -qw -- "$package" <<<"$lines" || { echo "$what: [$lines] misses $package"; bad=1; }
            done
        fi
    done
    return "$bad"
}

installed_help() {
    local out status=0
    out=$(in_machine "$prefix/bin/kestrova" --help 2>&1) || status=$?
    [ "$status" = 0 ] && [[ $out == "usage: kestrova "* ]] || {
        echo "status $status, output: $out"
        return 1
    }
}

installed_simulator() {
    local out status=0
    out=$(in_machine "$prefix/bin/kestrova-sim" -- "$prefix/bin/kestrova" list 2>&1) || status=$?
    [ "$status" = 0 ] && [ "$out" = "$board" ] || {
        echo "status $status, output: [$out]; expected [$board]"
        return 1
    }
}

# --- The Debian packages, on a machine of their own ------------------------------------------

# The packages come from scripts/build-deb.sh on this (the building) machine; the fresh one
# only installs them. Its state before the install is the one apt-get purge must restore.
mapfile -t deb_packages < <(sed -n 's/^Package: //p' debian/control)
# What the checks use besides the packages: a C compiler for the host program, man.
deb_check_tools=(gcc libc6-dev pkg-config man-db)

debs_built() {
    if [ "$(status_of build-deb)" != 0 ]; then
        tails build-deb
        return 1
    fi
}

# Every file and folder of the machine but those of running programs, caches and logs.
machine_files() {
    (cd "$machine" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
        -o -path ./tmp -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt/lists \
        -o -path ".$project" \) -prune -o -print) | LC_ALL=C sort
}

# In the clone, as the README says: apt-get install ./dist/*.deb.
deb_install() {
    local package bad=0
    if [ "$(status_of deb-install)" != 0 ]; then
        tails deb-install
        return 1
    fi
    for package in "${deb_packages[@]}" libusb-0.1-4 umockdev python3; do
        # shellcheck disable=SC2016 # a dpkg-query format
        [ "$(in_machine dpkg-query -W -f='${Status}' "$package" 2>&1)" = "install ok installed" ] ||
            { echo "not installed: $package"; bad=1; }
    done
    # The file lists see every file the five installed, so the purge check below can miss none.
    machine_files >"$logs/deb-files-installed.txt"
    in_machine dpkg-query -L "${deb_packages[@]}" | sed '/^$/d; s|^/\.$|.|; s|^/|./|' | LC_ALL=C sort -u |
        LC_ALL=C comm -23 - "$logs/deb-files-installed.txt" >"$logs/deb-files-unseen.txt"
    [ ! -s "$logs/deb-files-unseen.txt" ] ||
        { echo "installed but not in the file list:"; head "$logs/deb-files-unseen.txt"; bad=1; }
    return "$bad"
}

# expect_in_machine STATUS TEXT COMMAND...: COMMAND, run in the machine, ends with STATUS and
# prints TEXT (stdout and stderr).
expect_in_machine() {
    local status=$1 text=$2 got=0 output
    shift 2
    output=$(in_machine "$@" 2>&1) || got=$?
    [ "$got" = "$status" ] && [ "$output" = "$text" ] || {
        echo "$*: status $got, output [$output]; expected status $status, [$text]"
        return 1
    }
}

deb_list() {
    expect_in_machine 0 "$board" kestrova-sim -- kestrova list
}

deb_python() {
    expect_in_machine 0 112 kestrova-sim -- python3 -c \
        'import kestrova_daq; print(kestrova_daq.read_analog(3))'
}

# The install test's consumer program (avr(7), then channel 1, which reads 48), built against
# the packages with pkg-config: it runs on the simulated board and, without one, the library
# ends it with status 1 and no line.
deb_c_host() {
    # shellcheck disable=SC2016 # expanded in the machine
    in_machine sh -c 'cc "$0" $(pkg-config --cflags --libs kestrova-daq) -o /tmp/consumer' \
        "$project/tests/packaging/consumer/consumer.c" || return 1
    expect_in_machine 0 "avr 7, channel 1: 48" kestrova-sim -- /tmp/consumer &&
        expect_in_machine 1 "" /tmp/consumer
}

deb_manual_pages() {
    local page out bad=0
    for page in kestrova kestrova-sim; do
        out=$(in_machine env MANWIDTH=200 man -P cat "$page" 2>&1) || true
        grep -q "^ *$page - " <<<"$out" || { echo "man $page: [$(head -n 5 <<<"$out")]"; bad=1; }
    done
    return "$bad"
}

deb_udev_rule() {
    local rule=/usr/lib/udev/rules.d/60-kestrova-daq.rules
    cmp "$machine$rule" "$machine$project/packaging/linux/60-kestrova-daq.rules" &&
        [ "$(in_machine dpkg-query -S "$rule" 2>&1)" = "kestrova-tools: $rule" ]
}

# After apt-get purge --autoremove of the five packages the machine holds exactly the files
# it held before their install: theirs, their dependencies' and whatever their scripts made
# (the binding's compiled module, the library cache entry) are gone, nothing else is.
deb_purge() {
    if [ "$(status_of deb-purge)" != 0 ]; then
        tails deb-purge
        return 1
    fi
    machine_files >"$logs/deb-files-after-purge.txt"
    diff "$logs/deb-files-before.txt" "$logs/deb-files-after-purge.txt" || {
        echo "(< only before the install, > left after the purge)"
        return 1
    }
}

# --- The Python wheel, on the packages' machine after the purge -----------------------------

# With only python3-venv and the simulator's package added: the wheel in a venv opens the
# simulated board and reads channel 3, with every library it loaded inside the venv.
wheel_in_venv() {
    if [ "$(status_of wheel-venv)" != 0 ]; then
        tails wheel-venv
        return 1
    fi
    expect_in_machine 0 $'112\nin the venv' kestrova-sim -- /root/v/bin/python -c '
import kestrova_daq
with kestrova_daq.Board() as board:
    print(board.read_analog(3))
paths = kestrova_daq.library_paths().values()
print("in the venv" if paths and all(p.startswith("/root/v/") for p in paths) else paths)'
}

# --- The run -------------------------------------------------------------------------------

if [ "$(id -u)" != 0 ]; then
    echo "error: $0 needs root (debootstrap, chroot, mount)" >&2
    exit 1
fi
# Runs on one machine share the cache: one at a time.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || { echo "waiting for another run, which holds $cache/lock"; flock 9; }
rm -rf "$logs"
mkdir -p "$logs"
exec 3>&1 4>&2
trap finish EXIT
trap 'exit 130' INT TERM HUP
remove_stale_machines

step_start=$SECONDS
make_base
echo "base tree ready in $((SECONDS - step_start)) s"
step_start=$SECONDS
make_machine
echo "machine ready in $((SECONDS - step_start)) s"
stage=checks

run demo scripts/demo.sh
check "demo: the session's table (tests/system/sim/demo_expected.txt)" demo_table
check "demo: no board, the not-found line and exit status 1" demo_no_board

quick_start_commands "$machine$project/README.md" >"$logs/quick-start.sh"
if [ -s "$logs/quick-start.sh" ]; then
    cp "$logs/quick-start.sh" "$machine/root/quick-start.sh"
    run quick-start bash -e -x /root/quick-start.sh
else
    echo 1 >"$logs/quick-start.status"
    echo "no fenced block under \"From source\" in README.md" >"$logs/quick-start.err"
    : >"$logs/quick-start.out"
fi
check "quick start: README.md's commands as written" quick_start
check "quick start: one configure message per part left out, naming its packages" \
    configure_messages
check "installed: $prefix/bin/kestrova --help" installed_help
if quick_start_installs_simulator; then
    check "installed: $prefix/bin/kestrova-sim -- $prefix/bin/kestrova list" installed_simulator
else
    echo "SKIP installed kestrova-sim: the quick start installs no umockdev"
fi

# The Debian packages: built here, installed on a second fresh machine, then purged.
run_here build-deb scripts/build-deb.sh
check "packages: scripts/build-deb.sh builds the five, lintian without error or warning" \
    debs_built
if [ "$(status_of build-deb)" = 0 ]; then
    remove_machine
    stage=setup
    step_start=$SECONDS
    make_machine
    in_machine apt-get install -q "${deb_check_tools[@]}" >>"$logs/setup.log" 2>&1
    mkdir -p "$machine$project/dist"
    cp dist/*.deb "$machine$project/dist/"
    echo "machine for the packages ready in $((SECONDS - step_start)) s"
    stage=checks
    machine_files >"$logs/deb-files-before.txt"
    run deb-install sh -c 'apt-get install -q ./dist/*.deb'
    check "packages: apt-get install ./dist/*.deb installs the five and their dependencies" \
        deb_install
    check "packages: kestrova-sim -- kestrova list shows the simulated board" deb_list
    check "packages: kestrova-sim -- python3 ... kestrova_daq.read_analog(3) prints 112" deb_python
    check "packages: a C host built with pkg-config runs under kestrova-sim" deb_c_host
    check "packages: man kestrova, man kestrova-sim" deb_manual_pages
    check "packages: the udev rule in /usr/lib/udev/rules.d" deb_udev_rule
    run deb-purge apt-get purge -q --autoremove "${deb_packages[@]}"
    check "packages: apt-get purge leaves the files of before the install" deb_purge
    run_here build-wheels scripts/build-wheels.sh
    cp dist/kestrova_daq-*linux*.whl "$machine$project/dist/" 2>/dev/null || true
    run wheel-venv sh -c 'apt-get install -q python3-venv ./dist/kestrova-tools_*.deb ./dist/libkestrova*1_*.deb &&
        python3 -m venv /root/v && /root/v/bin/pip install ./dist/kestrova_daq-*linux*.whl'
    check "wheel: pip install into a venv, a Board reads 112 under kestrova-sim" wheel_in_venv
else
    echo "SKIP the packages on a fresh machine: scripts/build-deb.sh failed"
fi
