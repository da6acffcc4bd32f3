#!/usr/bin/env bash
# The optional parts of the build, each configured with its packages hidden: left out with
# one message naming the Debian packages when its option is AUTO, silently when OFF, and a
# configure error when ON. Packages are hidden with CMAKE_DISABLE_FIND_PACKAGE_<name> and, for
# the pkg-config modules, with a pkg-config folder that holds libusb alone. Last, kestrova is
# built without libhdf5, and its record must name that package for the HDF5 format.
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
no_libsystemd=$no_umockdev # nor libsystemd
no_hdf5=$no_umockdev # nor hdf5
left_out() { # WHAT OPTION PACKAGES: the message of a part left out
    echo "Leaving out $1: missing Debian package(s) $3. Install them, or pass -D$2=OFF."
}
tests_message=$(left_out "the tests" KESTROVA_BUILD_TESTS "libgtest-dev libgmock-dev")
sim_message=$(left_out "the simulator (kestrova-sim)" KESTROVA_BUILD_SIM "umockdev libumockdev-dev")
bench_message=$(left_out "the benchmarks" KESTROVA_BUILD_BENCHMARKS libbenchmark-dev)
usbredir_message=$(left_out "kestrova-usbredir (boards for a virtual machine)" \
    KESTROVA_BUILD_USBREDIR libusbredirparser-dev)
python_message=$(left_out "the tests that run Python" KESTROVA_BUILD_TESTS python3)
notify_message=$(left_out "the recorder's systemd service (sd_notify, kestrova-record@.service)" \
    KESTROVA_SYSTEMD_NOTIFY libsystemd-dev)
hdf5_message=$(left_out "the HDF5 format of kestrova record (--format h5)" KESTROVA_BUILD_HDF5 \
    libhdf5-dev)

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
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF -DKESTROVA_SYSTEMD_NOTIFY=OFF \
    -DKESTROVA_BUILD_HDF5=OFF
case_ sim_on 1 "" $no_umockdev -DKESTROVA_BUILD_SIM=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF -DKESTROVA_BUILD_HDF5=OFF
case_ bench_auto 0 "$bench_message" $no_benchmark -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF
case_ bench_on 1 "" $no_benchmark -DKESTROVA_BUILD_BENCHMARKS=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF
case_ usbredir_auto 0 "$usbredir_message" $no_usbredir -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_SYSTEMD_NOTIFY=OFF \
    -DKESTROVA_BUILD_HDF5=OFF
case_ usbredir_on 1 "" $no_usbredir -DKESTROVA_BUILD_USBREDIR=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_HDF5=OFF
case_ notify_auto 0 "$notify_message" $no_libsystemd -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF \
    -DKESTROVA_BUILD_HDF5=OFF
case_ notify_on 1 "" $no_libsystemd -DKESTROVA_SYSTEMD_NOTIFY=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF \
    -DKESTROVA_BUILD_HDF5=OFF
case_ hdf5_auto 0 "$hdf5_message" $no_hdf5 -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_SIM=OFF \
    -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF -DKESTROVA_SYSTEMD_NOTIFY=OFF
case_ hdf5_on 1 "" $no_hdf5 -DKESTROVA_BUILD_HDF5=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DKESTROVA_SYSTEMD_NOTIFY=OFF \
    -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF -DKESTROVA_BUILD_USBREDIR=OFF
# A machine with nothing but the library's own packages: each part left out once.
case_ plain 0 "$tests_message
$sim_message
$usbredir_message
$bench_message
$notify_message
$hdf5_message" $no_gtest $no_python $no_umockdev $no_benchmark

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

# kestrova built without libhdf5: record's HDF5 format names the package it needs, refused
# as a bad command line (status 2) by name and by extension.
PKG_CONFIG_LIBDIR="$work/pkgconfig" cmake -S "$source_dir" -B "$work/no_hdf5" "${compilers[@]}" \
    -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_SIM=OFF -DKESTROVA_BUILD_BENCHMARKS=OFF \
    -DKESTROVA_BUILD_USBREDIR=OFF >"$work/no_hdf5.out" 2>&1 &&
    cmake --build "$work/no_hdf5" -j 4 --target kestrova >>"$work/no_hdf5.out" 2>&1 || {
    echo "FAIL no_hdf5: kestrova does not build without libhdf5: [$(tail -c 2000 "$work/no_hdf5.out")]"
    failures=$((failures + 1))
}
missing="kestrova: record: h5 (HDF5 file) is not in this build of kestrova: build it with the \
Debian package libhdf5-dev installed (see kestrova --help)"
for arguments in "-o run.h5" "--format h5 -o run.dat"; do
    # shellcheck disable=SC2086 # the arguments, a word each
    actual=$("$work/no_hdf5/kestrova" record --rate 10 $arguments 2>&1) status=$? || true
    if [ "$status" != 2 ] || [ "$actual" != "$missing" ]; then
        echo "FAIL no_hdf5 record $arguments: status $status, [$actual]"
        failures=$((failures + 1))
    fi
done

echo "$failures failed"
[ "$failures" = 0 ]
