#!/usr/bin/env bash
# The library under stress and bad input: the unit and system tests in an ASan+UBSan build,
# the concurrency test under TSan, the system and unit tests under valgrind memcheck, and each
# fuzz target for a bounded time. Expects scripts/test.sh to have built build/native already.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-packages.sh valgrind

# A sanitizer report ends the process with 86, a status no test expects: several expect 1.
# The system tests run under umockdev's preload, which comes before the ASan runtime in the
# library list; it intercepts no memory functions, so ASan's link order check is switched off.
export ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1:verify_asan_link_order=0
export UBSAN_OPTIONS=exitcode=86:print_stacktrace=1
export TSAN_OPTIONS=exitcode=86:halt_on_error=1:second_deadlock_stack=1

echo "== ASan + UBSan: unit and system tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
    -DKESTROVA_SANITIZE=address,undefined >/dev/null
cmake --build build/asan -j "$jobs"
# Not the two tests that load the library into programs built without the sanitizer runtime
# (python3, and a host built from the installed files); they check packaging, not memory.
ctest --test-dir build/asan --output-on-failure -j "$jobs" -E '^(python_binding|install_and_consume)$'

echo "== TSan: concurrent calls"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_WERROR=ON \
    -DKESTROVA_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target operations_tests
build/tsan/tests/operations_tests --gtest_filter='CallLock.*'

echo "== valgrind memcheck"
memcheck=(-q --error-exitcode=86 --leak-check=full --errors-for-leak-kinds=definite,indirect
    --show-leak-kinds=definite,indirect --suppressions="$PWD/tests/valgrind/umockdev-libusb.supp")
# The system tests' host program inside the simulator: the real library on the real libusb.
scripts/memcheck_system_tests.py build/native "${memcheck[@]}"
valgrind "${memcheck[@]}" build/native/tests/location_tests --gtest_brief=1
valgrind "${memcheck[@]}" build/native/tests/operations_tests --gtest_brief=1

echo "== fuzzing"
scripts/fuzz.sh "${KESTROVA_FUZZ_SECONDS:-60}"
