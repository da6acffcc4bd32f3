#!/bin/sh
# Runs a Windows program under Wine in a fresh prefix of its own, removed afterwards.
# Usage: run-in-wine.sh WINE-LOADER PROGRAM [ARGUMENT...]; exits with the program's status.
set -eu
loader=$1
shift

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix wineserver -w || true
    rm -rf "$prefix"
}
trap cleanup EXIT

export WINEPREFIX="$prefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # a test prefix needs no Mono or Gecko
# Set up the prefix first, so that its messages stay apart from the program's output.
if ! "$loader" wineboot --init >"$prefix/wineboot.log" 2>&1; then
    cat "$prefix/wineboot.log" >&2
    echo "error: $loader could not create a Wine prefix" >&2
    exit 1
fi
status=0
"$loader" "$@" || status=$?
exit $status
