#!/usr/bin/env bash
# The optional parts of the build, each configured with its packages hidden: left out with
# one message naming the Debian packages when its option is AUTO, silently when OFF, and a
# configure error when ON. Packages are hidden with CMAKE_DISABLE_FIND_PACKAGE_<name> and, for
# the pkg-config modules, with a pkg-config folder that holds libusb alone.
# Usage: check_optional_parts.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
source_dir=$1
compilers=(-DCMAKE_C_COMPILER="$2" -DCMAKE_CXX_COMPILER="$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir "$work/pkgconfig"
cp "$(pkg-config --variable=pcfiledir libusb)/libusb.pc" "$work/pkgconfig/"

no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
no_benchmark=-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
no_python=-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON
no_umockdev=pkgconfig # stands for the pkg-config folder without umockdev
no_usbredir=$no_umockdev # that folder has no libusbredirparser either
left_out() { # WHAT OPTION PACKAGES: the message of a part left out
    echo "Leaving out $1: missing Debian package(s) $3. Install them, or pass -D$2=OFF."
}
tests_message=$(left_out "the tests" KESTROVA_BUILD_TESTS "libgtest-dev libgmock-dev")
sim_message=$(left_out "the simulator (kestrova-sim)" KESTROVA_BUILD_SIM "umockdev libumockdev-dev")
bench_message=$(left_out "the benchmarks" KESTROVA_BUILD_BENCHMARKS libbenchmark-dev)
usbredir_message=$(left_out "kestrova-usbredir (boards for a virtual machine)" \
    KESTROVA_BUILD_USBREDIR libusbredirparser-dev)
python_message=$(left_out "the tests that run Python" KESTROVA_BUILD_TESTS python3)

# case NAME STATUS EXPECTED_LINE|"" ARGS...: configures with ARGS in a fresh build folder;
# wants STATUS (0 or 1), every "Leaving out" line to be EXPECTED_LINE (none if empty), and for
# status 1 an error that names the option given ON.
case_() {
    local name=$1 status=$2 expected=$3 actual=0 left_out
    shift 3
    local args=() environment=()
    for arg in "$@"; do
        if [ "$arg" = "$no_umockdev" ]; then
            environment=(PKG_CONFIG_LIBDIR="$work/pkgconfig")
        else
            args+=("$arg")
        fi
    done
    env "${environment[@]}" cmake -S "$source_dir" -B "$work/$name" "${compilers[@]}" "${args[@]}" \
        >"$work/$name.out" 2>"$work/$name.err" || actual=1
    left_out=$(sed -n 's/^-- \(Leaving out .*\)/\1/p' "$work/$name.out")
    local ok=1
    [ "$actual" = "$status" ] || ok=0
    [ "$left_out" = "$expected" ] || ok=0
    if [ "$status" = 1 ]; then
        local on
        on=$(printf '%s\n' "$@" | sed -n 's/^-D\(KESTROVA_[A-Z_]*\)=ON$/\1/p')
        grep -q "$on=ON, but the Debian package(s)" "$work/$name.err" || ok=0
    fi
    if [ "$ok" = 0 ]; then
        echo "FAIL $name: status $actual (expected $status)"
        echo "  left out: [$left_out]"
        echo "  expected: [$expected]"
        echo "  stderr: [$(head -c 2000 "$work/$name.err")]"
        failures=$((failures + 1))
    fi
    rm -rf "${work:?}/$name"
}

case_ tests_auto 0 "$tests_message" $no_gtest -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF
case_ tests_on 1 "" $no_gtest -DKESTROVA_BUILD_TESTS=ON -DKESTROVA_BUILD_SIM=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF
case_ tests_off 0 "" $no_gtest -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_SIM=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF
case_ python_auto 0 "$python_message" $no_python -DKESTROVA_BUILD_SIM=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF
case_ python_on 1 "" $no_python -DKESTROVA_BUILD_TESTS=ON -DKESTROVA_BUILD_SIM=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF
case_ sim_auto 0 "$sim_message" $no_umockdev -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF
case_ sim_on 1 "" $no_umockdev -DKESTROVA_BUILD_SIM=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF
case_ bench_auto 0 "$bench_message" $no_benchmark -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF
case_ bench_on 1 "" $no_benchmark -DKESTROVA_BUILD_BENCHMARKS=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF
case_ usbredir_auto 0 "$usbredir_message" $no_usbredir -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF
case_ usbredir_on 1 "" $no_usbredir -DKESTROVA_BUILD_USBREDIR=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF
# A machine with nothing but the library's own packages: each part left out once.
case_ plain 0 "$tests_message
$sim_message
$usbredir_message
$bench_message" $no_gtest $no_python $no_umockdev $no_benchmark

# A value that is neither AUTO, ON nor OFF is refused.
cmake -S "$source_dir" -B "$work/bad_value" "${compilers[@]}" -DKESTROVA_BUILD_SIM=maybe \
    >/dev/null 2>"$work/bad_value.err" && {
    echo "FAIL bad_value: KESTROVA_BUILD_SIM=maybe accepted"
    failures=$((failures + 1))
}
grep -q "KESTROVA_BUILD_SIM is 'maybe': use AUTO, ON or OFF" "$work/bad_value.err" || {
    echo "FAIL bad_value: [$(cat "$work/bad_value.err")]"
    failures=$((failures + 1))
}

echo "$failures failed"
[ "$failures" = 0 ]
