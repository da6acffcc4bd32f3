# The phases of scripts/test.sh, sourced by it. `phase NAME COMMANDS` runs COMMANDS (a bash
# text, with -euo pipefail) with their output in build/logs/NAME.log: in the background when
# side_by_side is 1, else at once. `phases_done` waits for them all, shows the log of every
# phase that failed, prints the table of phases, durations and results, and returns 1 if any
# phase failed.
logs=build/logs
rm -rf "$logs"
mkdir -p "$logs"
phase_names=()

run_phase() { # NAME COMMANDS: the phase itself, its status and duration in NAME.result
    local start=$SECONDS status=0
    echo "== $1 started (${SECONDS} s); its output: $logs/$1.log"
    bash -euo pipefail -c "$2" >"$logs/$1.log" 2>&1 </dev/null || status=$?
    echo "$status $((SECONDS - start))" >"$logs/$1.result"
    echo "== $1 $([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)") after $((SECONDS - start)) s"
}

phase() { # NAME COMMANDS
    phase_names+=("$1")
    if [ "$side_by_side" -eq 1 ]; then
        run_phase "$1" "$2" &
    else
        run_phase "$1" "$2"
    fi
}

phase_passed() { # NAME (after it has ended)
    [ "$(cut -d' ' -f1 "$logs/$1.result")" = 0 ]
}

phases_done() {
    wait
    local name status seconds failed=0
    for name in "${phase_names[@]}"; do
        if ! phase_passed "$name"; then
            failed=1
            echo "==== $logs/$name.log (last 200 lines)"
            tail -n 200 "$logs/$name.log"
        fi
    done
    printf '\n%-16s %8s  %s\n' phase seconds result
    for name in "${phase_names[@]}"; do
        read -r status seconds <"$logs/$name.result"
        printf '%-16s %8s  %s\n' "$name" "$seconds" \
            "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (status $status)")"
    done
    printf '%-16s %8s  %s (%s cores, %s)\n' total "$SECONDS" \
        "$([ $failed -eq 0 ] && echo passed || echo FAILED)" "$(nproc)" \
        "$([ "$side_by_side" -eq 1 ] && echo "side by side" || echo "one after another")"
    return $failed
}
