#!/bin/sh
# Runs COMMAND with a fresh Wine prefix of its own, made by LOADER and removed afterwards:
# WINEPREFIX and KESTROVA_WINEPREFIX name it, so that every Wine program COMMAND starts (the
# tests of a whole ctest run) shares it. Creating a prefix takes seconds; running in one does not.
# Usage: with-wine-prefix.sh WINE-LOADER COMMAND [ARGUMENT...]; exits with COMMAND's status.
set -eu
loader=$1
shift

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT

export WINEPREFIX="$prefix" KESTROVA_WINEPREFIX="$prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # a test prefix needs no Mono or Gecko
# A wineserver that stays up between the programs, instead of starting anew for each; then
# the prefix, so that its messages stay apart from the programs' output.
wineserver -p
if ! "$loader" wineboot --init >"$prefix/wineboot.log" 2>&1; then
    cat "$prefix/wineboot.log" >&2
    echo "error: $loader could not create a Wine prefix" >&2
    exit 1
fi
status=0
"$@" || status=$?
exit $status
