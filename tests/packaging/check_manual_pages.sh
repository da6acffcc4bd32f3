#!/usr/bin/env bash
# Fails unless each manual page names every subcommand and every option that its program's
# --help lists, so that a page cannot fall behind its program. A PAGE may also be a Markdown
# reference page (docs/cli.md).
# Usage: check_manual_pages.sh PROGRAM PAGE [PROGRAM PAGE ...]
set -euo pipefail
missing=0
while [ $# -ge 2 ]; do
    program=$1 page=$2
    shift 2
    help=$("$program" --help)
    # The page as text: roff's escaped minus signs and font changes removed.
    text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
    # Options (--name) anywhere, subcommands from the usage lines "  PROGRAM SUBCOMMAND ...".
    names=$( { grep -oE -- '--[a-z][a-z-]*' <<<"$help"
               sed -nE 's/^  [a-z-]+ ([a-z][a-z-]*)( .*)?$/\1/p' <<<"$help"; } | sort -u)
    [ -n "$names" ] || { echo "FAIL: $program --help names nothing" >&2; exit 1; }
    absent=0
    for name in $names; do
        if ! grep -qE -- "(^|[^a-z-])$name([^a-z-]|\$)" <<<"$text"; then
            echo "FAIL: $(basename "$page") does not name '$name' from $(basename "$program") --help" >&2
            absent=$((absent + 1))
        fi
    done
    echo "$(basename "$page"): $(wc -w <<<"$names") names from --help, $absent missing"
    missing=$((missing + absent))
done
[ "$missing" -eq 0 ]
