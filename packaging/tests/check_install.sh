#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what arrived, then builds the consumer
# program against that install twice (CMake package, pkg-config) and runs both builds.
# Usage: check_install.sh BUILD_DIR LIBDIR
set -euo pipefail
build=$1
libdir=$2
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

fail() { echo "FAIL: $*" >&2; exit 1; }
not_found='Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc'

cmake --install "$build" --prefix "$prefix" >/dev/null

lib=$prefix/$libdir
for file in include/KestrovaDAQ.h "$libdir/libKestrovaDAQ.so.1.0.0" bin/kestrova \
    "$libdir/pkgconfig/kestrova-daq.pc" "$libdir/cmake/KestrovaDAQ/KestrovaDAQConfig.cmake" \
    "$libdir/cmake/KestrovaDAQ/KestrovaDAQConfigVersion.cmake" \
    lib/udev/rules.d/60-kestrova-daq.rules share/kestrova-daq/python/kestrova_daq.py; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$lib/libKestrovaDAQ.so.1")" = libKestrovaDAQ.so.1.0.0 ] ||
    fail "libKestrovaDAQ.so.1 does not link to libKestrovaDAQ.so.1.0.0"
[ "$(readlink "$lib/libKestrovaDAQ.so")" = libKestrovaDAQ.so.1 ] ||
    fail "libKestrovaDAQ.so does not link to libKestrovaDAQ.so.1"
soname=$(objdump -p "$lib/libKestrovaDAQ.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libKestrovaDAQ.so.1 ] || fail "SONAME is '$soname'"

# Fails unless the program, run as it is now, loads the installed library.
loads_installed_library() {
    local loaded
    loaded=$(ldd "$1" | awk '$1 == "libKestrovaDAQ.so.1" { print $3 }')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib/libKestrovaDAQ.so.1")" ] ||
        fail "$1 loads '$loaded', not the installed library"
}

# The installed tool finds the installed library by itself.
loads_installed_library "$prefix/bin/kestrova"
"$prefix/bin/kestrova" --help >/dev/null || fail "installed kestrova does not run"

# Without a board a consumer ends with status 1 and prints nothing (avr stays silent).
run_consumer() {
    local program=$1 status=0 output
    loads_installed_library "$program"
    output=$("$program" 2>&1) || status=$?
    [ "$status" -eq 1 ] && [ -z "$output" ] ||
        fail "$program: status $status, output [$output]; expected status 1, no output"
}

cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run_consumer "$work/cmake-build/consumer"

export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion kestrova-daq)" = 1.0.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046 # the flags are meant to split
cc "$consumer/consumer.c" $(pkg-config --cflags --libs kestrova-daq) -o "$work/pc-consumer"
LD_LIBRARY_PATH=$lib run_consumer "$work/pc-consumer"
# The installed Python binding finds the installed library by its name.
status=0
output=$(LD_LIBRARY_PATH=$lib PYTHONPATH=$prefix/share/kestrova-daq/python python3 -B -c \
    'import kestrova_daq; kestrova_daq.read_all_port(0)' 2>&1) || status=$?
[ "$status" -eq 1 ] && [ "$output" = "$not_found" ] ||
    fail "installed binding: status $status, output [$output]; expected status 1, [$not_found]"

echo "installed, and built against the install with CMake and pkg-config"
