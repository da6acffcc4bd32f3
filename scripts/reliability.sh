#!/usr/bin/env bash
# The library under stress and bad input: every test in an ASan+UBSan build, the concurrency
# test under TSan, the unit tests and the real library under valgrind memcheck, and each fuzz
# target for a bounded time. Expects scripts/test.sh to have built build/native already.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-packages.sh valgrind

# A sanitizer report ends the process with 86, a status no test expects: several expect 1.
export ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=exitcode=86:print_stacktrace=1
export TSAN_OPTIONS=exitcode=86:halt_on_error=1:second_deadlock_stack=1

echo "== ASan + UBSan: every test"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
    -DKESTROVA_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== TSan: concurrent calls"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
    -DKESTROVA_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target operations_tests
build/tsan/tests/operations_tests --gtest_filter='CallLock.*'

echo "== valgrind memcheck"
memcheck() {
    valgrind -q --error-exitcode=86 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect "$@"
}
memcheck build/native/tests/location_tests --gtest_brief=1
memcheck build/native/tests/operations_tests --gtest_brief=1
# The real library on the real libusb, no board attached: the not-found exit, and no error.
for operation in avr read_all_port; do
    status=0
    memcheck build/native/tests/c_host "$operation" 5 || status=$?
    if [ "$status" -ne 1 ]; then
        echo "valgrind: c_host $operation ended with $status, expected 1" >&2
        exit 1
    fi
done

echo "== fuzzing"
scripts/fuzz.sh "${KESTROVA_FUZZ_SECONDS:-60}"
