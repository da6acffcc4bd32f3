#!/usr/bin/env bash
# The library under stress and bad input: every test in an ASan+UBSan build (asan), the
# concurrency tests under TSan (tsan), the system and unit tests under valgrind memcheck
# (valgrind), and each fuzz target for a bounded time (fuzz). Expects scripts/test.sh to have
# built build/native already. Usage: scripts/reliability.sh [asan|tsan|valgrind|fuzz]...,
# all four when none is named. The four share no build folder: they may run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
step() { echo "== $1 (${SECONDS} s into the reliability checks)"; }

scripts/install-packages.sh valgrind

# A sanitizer report ends the process with 86, a status no test expects: several expect 1.
# The system tests run under umockdev's preload, and the Python tests load the library into
# python3: either way the ASan runtime is not first in the library list. Neither intercepts
# memory functions, so ASan's link-order check is switched off. A thread ended by
# pthread_cancel unwinds without ASan clearing its stack's shadow, and ASan's own teardown of
# the thread's alternate signal stack would then report a stack underflow: ASan sets up no
# such stack. GCC 12's runtime takes some dynamic TLS blocks of glibc 2.25 and later for
# the headers of an older glibc and records a range that is not there; LeakSanitizer's
# thread walk at exit then crashes ("Tracer caught signal 11") at random, in a process that
# loaded the library with dlopen (python3): the runtime's __tls_get_addr hook stays off.
export ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1:verify_asan_link_order=0:use_sigaltstack=0:intercept_tls_get_addr=0
export UBSAN_OPTIONS=exitcode=86:print_stacktrace=1
# A leak that is suppressed leaves no summary on stderr, which tests compare with what the
# program writes without ASan.
export LSAN_OPTIONS=suppressions=$PWD/tests/suppressions/lsan.txt:print_suppressions=0
export TSAN_OPTIONS=exitcode=86:halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/suppressions/tsan.txt

asan() {
    step "ASan + UBSan: every test"
    cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
        -DKESTROVA_BUILD_TESTS=ON -DKESTROVA_BUILD_SIM=ON \
        -DKESTROVA_SANITIZE=address,undefined >/dev/null
    cmake --build build/asan -j "$jobs"
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
}

tsan() {
    step "TSan: concurrent and interrupted calls, on the stand-in and on the simulated board, the tools' threads"
    cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
        -DKESTROVA_SYSTEMD_NOTIFY=ON -DKESTROVA_SANITIZE=thread >/dev/null
    cmake --build build/tsan -j "$jobs" --target operations_tests concurrent_host \
        interruption_host mixed_host KestrovaDAQ KestrovaBoard board_tests
    # A child forked during a call inherits the record of the calling thread, which it cannot
    # join: TSan would report it as leaked.
    TSAN_OPTIONS=$TSAN_OPTIONS:report_thread_leaks=0 \
        build/tsan/tests/unit/operations_tests --gtest_filter='CallLock.*'
    # KestrovaBoard: threads, fork, cancellation.
    TSAN_OPTIONS=$TSAN_OPTIONS:report_thread_leaks=0 build/tsan/tests/unit/board_tests \
        --gtest_brief=1
    # On the simulated board the simulator itself stays uninstrumented (build/native): TSan is
    # for the library and its host, not for umockdev's own threads.
    build/native/kestrova-sim --others 1 -- build/tsan/tests/system/concurrency/concurrent_host \
        "$PWD/build/tsan/libKestrovaDAQ.so"
    TSAN_OPTIONS=$TSAN_OPTIONS:report_thread_leaks=0 build/native/kestrova-sim --delay 200 -- \
        build/tsan/tests/system/concurrency/interruption_host "$PWD/build/tsan/libKestrovaDAQ.so"
    # Both libraries in one process, from several threads: one bus lock between them.
    build/native/kestrova-sim --others 1 -- build/tsan/tests/system/concurrency/mixed_host \
        "$PWD/build/tsan/libKestrovaDAQ.so" "$PWD/build/tsan/libKestrovaBoard.so"
    # The panel's threads (connections, the board's lock, the search while it is missing): its
    # API tests, hot-plug, two clients at once and slow clients included, against a TSan build
    # of the tool.
    cmake --build build/tsan -j "$jobs" --target kestrova
    (cd tests/tools/panel && KESTROVA_CLI="$OLDPWD/build/tsan/kestrova" \
        KESTROVA_SIM="$OLDPWD/build/native/kestrova-sim" python3 -B -m unittest test_panel_api \
        test_panel_slow_clients)
    # The recorder's side threads: the metrics server against the record loop's publishing,
    # and the sender of the notifications to systemd.
    cmake --build build/tsan -j "$jobs" --target unattended_tests
    build/tsan/tests/tools/unattended_tests --gtest_brief=1
    (cd tests/tools && KESTROVA_CLI="$OLDPWD/build/tsan/kestrova" \
        KESTROVA_SIM="$OLDPWD/build/native/kestrova-sim" KESTROVA_NOTIFY=ON \
        /usr/bin/python3 -B -m unittest test_unattended) # Debian's, with prometheus_client
    # The sending threads of record's URL outputs beside its record loop: the InfluxDB server
    # away and back, the MQTT broker restarted, a refused login, TLS.
    (cd tests/tools && KESTROVA_CLI="$OLDPWD/build/tsan/kestrova" \
        KESTROVA_SIM="$OLDPWD/build/native/kestrova-sim" KESTROVA_INFLUXD="$(command -v influxd)" \
        KESTROVA_MOSQUITTO=/usr/sbin/mosquitto python3 -B -m unittest test_influx.AwayTest \
        test_mqtt.RestartTest test_mqtt.PasswordTest test_mqtt.TlsTest)
}

valgrind_memcheck() {
    step "valgrind memcheck"
    memcheck=(-q --error-exitcode=86 --leak-check=full --errors-for-leak-kinds=definite,indirect
        --show-leak-kinds=definite,indirect --suppressions="$PWD/tests/suppressions/valgrind.supp")
    # The system tests' host program inside the simulator: the real library on the real libusb.
    scripts/memcheck_system_tests.py build/native "${memcheck[@]}"
    for unit in match_tests string_reader_tests open_device_tests operations_tests board_tests; do
        valgrind "${memcheck[@]}" "build/native/tests/unit/$unit" --gtest_brief=1
    done
}

fuzz() {
    step "fuzzing"
    scripts/fuzz.sh "${KESTROVA_FUZZ_SECONDS:-60}"
    step "fuzz oracles against planted faults"
    scripts/fuzz-planted.sh "${KESTROVA_FUZZ_SECONDS:-60}"
}

steps=("$@")
[ $# -eq 0 ] && steps=(asan tsan valgrind fuzz)
for name in "${steps[@]}"; do
    case "$name" in
    asan | tsan | fuzz) "$name" ;;
    valgrind) valgrind_memcheck ;;
    *) echo "reliability.sh: unknown check $name (asan, tsan, valgrind or fuzz)" >&2; exit 2 ;;
    esac
done
echo "reliability checks (${steps[*]}) passed in ${SECONDS} s"
