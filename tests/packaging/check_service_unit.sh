#!/usr/bin/env bash
# The recorder's systemd unit as cmake --install puts it into a temporary prefix:
# systemd-analyze verify finds nothing in an instance of it (no running systemd needed), it
# differs from packaging/linux/kestrova-record@.service only in running the installed
# kestrova, its example options are installed, and the udev rule's comment names it while
# the rule itself stays one line.
# Usage: check_service_unit.sh BUILD_DIR UNIT_DIR (relative to the prefix, or absolute)
set -euo pipefail
build=$1
unit_dir=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unit_name=kestrova-record@.service

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
case $unit_dir in
/*) units=$prefix$unit_dir ;; # an absolute folder lands under the prefix only with DESTDIR
*) units=$prefix/$unit_dir ;;
esac
[ -f "$units/$unit_name" ] || fail "not installed: $units/$unit_name"
[ -f "$prefix/share/kestrova-daq/examples/kestrova-record.conf" ] ||
    fail "not installed: share/kestrova-daq/examples/kestrova-record.conf"

# What the install changed: the path of the program, and nothing else.
diff <(sed "s| $prefix/bin/kestrova | /usr/bin/kestrova |" "$units/$unit_name") \
    "$source_dir/packaging/linux/$unit_name" >"$work/diff" ||
    fail "the installed unit differs from the source: $(cat "$work/diff")"
program=$(sed -n "s|^ExecStart=.*' \([^ ]*\) %i .*|\1|p" "$units/$unit_name")
[ "$program" = "$prefix/bin/kestrova" ] && [ -x "$program" ] ||
    fail "the unit runs '$program', not the installed $prefix/bin/kestrova"

# An instance, as systemctl start kestrova-record@KD-0001 makes it. verify reads the unit
# from its folder, checks every setting, that the programs exist, and that the manual page
# of Documentation= does (on the installed pages). Any word from it is a finding.
status=0
MANPATH=$prefix/share/man systemd-analyze verify "$units/kestrova-record@KD-0001.service" \
    >"$work/verify" 2>&1 || status=$?
[ "$status" = 0 ] && [ ! -s "$work/verify" ] ||
    fail "systemd-analyze verify (status $status): $(cat "$work/verify")"

# The udev rule starts no service by itself: its one rule line is as it was, and the line
# that would start the recorder, in a comment, names this unit.
rule=$source_dir/packaging/linux/60-kestrova-daq.rules
[ "$(grep -cv '^\(#\|$\)' "$rule")" = 1 ] || fail "the udev rule has more than one rule line"
! grep -v '^#' "$rule" | grep -q SYSTEMD_WANTS || fail "the udev rule starts a service"
grep -q '^#.*ENV{SYSTEMD_WANTS}="kestrova-record@\$attr{serial}\.service"' "$rule" ||
    fail "the udev rule's comment does not name kestrova-record@\$attr{serial}.service"
echo "$unit_name: installed, verified, runs $program"
