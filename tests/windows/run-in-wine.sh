#!/bin/sh
# Runs a Windows program under Wine: in the prefix KESTROVA_WINEPREFIX when one is shared
# (with-wine-prefix.sh), else in a fresh prefix of its own.
# Usage: run-in-wine.sh WINE-LOADER PROGRAM [ARGUMENT...]; exits with the program's status.
set -eu
loader=$1
if [ -z "${KESTROVA_WINEPREFIX:-}" ]; then
    exec "$(dirname "$0")/with-wine-prefix.sh" "$loader" "$@"
fi
shift
export WINEPREFIX="$KESTROVA_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
exec "$loader" "$@"
