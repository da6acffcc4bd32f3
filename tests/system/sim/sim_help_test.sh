#!/usr/bin/env bash
# kestrova-sim --help: the usage on stdout with status 0 and COMMAND not run; every option of
# the manual's table in the help, each option of the help known to the parser; a failed write
# of the help reported with status 2.
# Usage: sim_help_test.sh KESTROVA_SIM SIMULATOR_MANUAL
set -uo pipefail
sim=$1
manual=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
failed() { echo "FAIL $*"; failures=$((failures + 1)); }

help=$("$sim" --boards 2 --help -- touch "$work/ran" 2>"$work/err")
status=$?
[ "$status" = 0 ] || failed "--help: status $status"
[ "${help%%$'\n'*}" = "Usage: kestrova-sim [OPTIONS] -- COMMAND [ARGS...]" ] ||
    failed "--help: first line [${help%%$'\n'*}]"
[ ! -s "$work/err" ] || failed "--help: stderr [$(cat "$work/err")]"
[ ! -e "$work/ran" ] || failed "--help ran COMMAND"

# Options of the help: the lines that start with two spaces and --NAME.
mapfile -t help_options < <(sed -n 's/^  \(--[a-z-]*\).*/\1/p' <<<"$help")
# Options of the manual: the first column of its option table.
mapfile -t manual_options < <(grep '^| `--' "$manual" | cut -d'|' -f2 | grep -o -- '--[a-z-]*')
[ ${#manual_options[@]} -ge 10 ] || failed "only ${#manual_options[@]} options found in $manual"

for option in "${manual_options[@]}"; do
    # From a here-string: with pipefail, grep -q leaving a pipe early would fail the printf.
    grep -qx -- "$option" <<<"$(printf '%s\n' "${help_options[@]}")" ||
        failed "$option: not in --help"
done
for option in "${help_options[@]}"; do
    [ "$option" = --help ] && continue
    # Without its value a known option is refused for that, an unknown one as unknown.
    "$sim" "$option" >/dev/null 2>"$work/err"
    grep -q "unknown option" "$work/err" && failed "$option: in --help, unknown to the parser"
done

# Fault kinds of the manual: the first column of its fault table, without a value.
mapfile -t manual_faults < <(grep -o '^| `[a-z][a-z-]*\(=[A-Z]*\)\?` |' "$manual" | grep -o '[a-z-][a-z-]*')
[ ${#manual_faults[@]} -ge 10 ] || failed "only ${#manual_faults[@]} fault kinds found in $manual"
for fault in "${manual_faults[@]}"; do
    grep -q -- "$fault" <<<"$help" || failed "fault $fault: not in --help"
done

"$sim" --help >/dev/full 2>"$work/err"
status=$?
[ "$status" = 2 ] && grep -qx 'kestrova-sim: cannot write the help: .*' "$work/err" ||
    failed "--help >/dev/full: status $status, stderr [$(cat "$work/err")]"

echo "$failures failed"
[ "$failures" = 0 ]
