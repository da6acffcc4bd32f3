#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what arrived, then builds the consumer
# programs of KestrovaDAQ and of KestrovaBoard against that install twice each (CMake
# package, pkg-config) and runs those builds, the
# installed tool and the installed Python binding, without a board and, when the build has
# kestrova-sim, on a simulated board: with the installed kestrova-sim, also after the whole
# prefix has moved.
# Usage: check_install.sh BUILD_DIR LIBDIR [KESTROVA_SIM]
set -euo pipefail
build=$1
libdir=$2
sim=${3:-} # the build's kestrova-sim; the checks use the installed one
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
board_consumer=$(cd "$(dirname "$0")/board_consumer" && pwd)
version=$(cat "$(dirname "$0")/../../VERSION")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
lib=$prefix/$libdir
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH KESTROVA_DAQ_LIBRARY

not_found='Could not find USB device "Kestrova32 DAQ" with vid=0x16c0 pid=0x5dc'
board='VID=0x16c0 PID=0x05dc vendor="Kestrova USB" product="Kestrova32 DAQ" serial="KD-0001" location=001/002'

fail() { echo "FAIL: $*" >&2; exit 1; }

# Runs a command; fails unless it ends with STATUS and prints TEXT (stdout and stderr).
expect() {
    local status=$1 text=$2 got=0 output
    shift 2
    output=$("$@" 2>&1) || got=$?
    [ "$got" -eq "$status" ] && [ "$output" = "$text" ] ||
        fail "$*: status $got, output [$output]; expected status $status, [$text]"
}

# Like expect, on a simulated board; skipped without kestrova-sim.
expect_on_board() {
    [ -z "$sim" ] || expect "$1" "$2" "$sim" -- "${@:3}"
}

# Fails unless the program, run as it is now, loads the installed library (SONAME, by
# default libKestrovaDAQ.so.1).
loads_installed_library() {
    local loaded soname=${2:-libKestrovaDAQ.so.1}
    loaded=$(ldd "$1" | awk -v soname="$soname" '$1 == soname { print $3 }')
    [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib/$soname")" ] ||
        fail "$1 loads '$loaded', not the installed $soname"
}

cmake --install "$build" --prefix "$prefix" >/dev/null

for file in include/KestrovaDAQ.h include/kestrova_board.h include/kestrova_identity.h \
    "$libdir/libKestrovaDAQ.so.$version" "$libdir/libKestrovaBoard.so.$version" bin/kestrova \
    "$libdir/pkgconfig/kestrova-daq.pc" "$libdir/pkgconfig/kestrova-board.pc" \
    "$libdir/cmake/KestrovaDAQ/KestrovaDAQConfig.cmake" \
    "$libdir/cmake/KestrovaDAQ/KestrovaDAQConfigVersion.cmake" \
    lib/udev/rules.d/60-kestrova-daq.rules share/kestrova-daq/python/kestrova_daq/__init__.py \
    share/kestrova-daq/python/kestrova_daq/py.typed; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ "$(readlink "$lib/libKestrovaDAQ.so.1")" = libKestrovaDAQ.so.$version ] ||
    fail "libKestrovaDAQ.so.1 does not link to libKestrovaDAQ.so.$version"
[ "$(readlink "$lib/libKestrovaDAQ.so")" = libKestrovaDAQ.so.1 ] ||
    fail "libKestrovaDAQ.so does not link to libKestrovaDAQ.so.1"
nodes_library=$libdir/kestrova-daq/libkestrova-sim-nodes.so
if [ -n "$sim" ]; then
    for file in bin/kestrova-sim "$nodes_library"; do
        [ -f "$prefix/$file" ] || fail "not installed: $file"
    done
    sim=$prefix/bin/kestrova-sim
fi
soname=$(objdump -p "$lib/libKestrovaDAQ.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libKestrovaDAQ.so.1 ] || fail "SONAME is '$soname'"

# The installed tool finds the installed library by itself.
loads_installed_library "$prefix/bin/kestrova"
expect 1 "$not_found" "$prefix/bin/kestrova" read-all-port 0
expect_on_board 0 "$board" "$prefix/bin/kestrova" list

# The consumer checks for the board (avr 7) and reads channel 1, which the simulated board
# answers with 48; without a board avr ends it silently with status 1.
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
loads_installed_library "$work/cmake-build/consumer"
expect 1 "" "$work/cmake-build/consumer"
expect_on_board 0 "avr 7, channel 1: 48" "$work/cmake-build/consumer"
# KestrovaDAQ finds the KestrovaBoard it links beside itself, wherever the prefix is.
loads_installed_library "$work/cmake-build/consumer" libKestrovaBoard.so.1

# The same for KestrovaBoard: KestrovaDAQ::KestrovaBoard, then kestrova-board.pc.
cmake -S "$board_consumer" -B "$work/board-cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/board-cmake-build" >/dev/null
loads_installed_library "$work/board-cmake-build/board_consumer" libKestrovaBoard.so.1
expect 1 "no board: no Kestrova32 DAQ board found" "$work/board-cmake-build/board_consumer"
expect_on_board 0 "channel 1: 48" "$work/board-cmake-build/board_consumer"

[ "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion kestrova-daq)" = "$version" ] ||
    fail "pkg-config version"
# Plain paths of the prefix, not paths through the .pc file's own folder.
for package in kestrova-daq:KestrovaDAQ kestrova-board:KestrovaBoard; do
    flags=$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs "${package%%:*}")
    flags=${flags% } # pkg-config ends them with a space
    [ "$flags" = "-I$prefix/include -L$lib -l${package#*:}" ] ||
        fail "pkg-config --cflags --libs ${package%%:*}: [$flags]"
done
# shellcheck disable=SC2046 # the flags are meant to split
cc "$consumer/consumer.c" $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs kestrova-daq) \
    -o "$work/pc-consumer"
export LD_LIBRARY_PATH=$lib
loads_installed_library "$work/pc-consumer"
expect 1 "" "$work/pc-consumer"
expect_on_board 0 "avr 7, channel 1: 48" "$work/pc-consumer"
[ "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion kestrova-board)" = "$version" ] ||
    fail "pkg-config version of kestrova-board"
# shellcheck disable=SC2046 # the flags are meant to split
cc "$board_consumer/board_consumer.c" \
    $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs kestrova-board) \
    -o "$work/pc-board-consumer"
loads_installed_library "$work/pc-board-consumer" libKestrovaBoard.so.1
expect 1 "no board: no Kestrova32 DAQ board found" "$work/pc-board-consumer"
expect_on_board 0 "channel 1: 48" "$work/pc-board-consumer"

# The installed Python binding finds the installed library by its name.
export PYTHONPATH=$prefix/share/kestrova-daq/python
expect 1 "$not_found" python3 -B -c 'import kestrova_daq; kestrova_daq.read_all_port(0)'
expect_on_board 0 48 python3 -B -c 'import kestrova_daq; print(kestrova_daq.read_analog(1))'

# Installed, kestrova-sim finds its preload library from its own place, also once the whole
# prefix has moved: COMMAND runs with the moved prefix's node counter preloaded.
if [ -n "$sim" ]; then
    moved=$work/moved
    mv "$prefix" "$moved"
    unset LD_LIBRARY_PATH PYTHONPATH
    expect 0 "$board" "$moved/bin/kestrova-sim" -- "$moved/bin/kestrova" list
    preload=$("$moved/bin/kestrova-sim" -- sh -c 'printf %s "$LD_PRELOAD"')
    [ "$(readlink -f "${preload%%:*}")" = "$(readlink -f "$moved/$nodes_library")" ] ||
        fail "a moved kestrova-sim preloads [$preload], not $moved/$nodes_library"
    rm "$moved/$nodes_library"
    output=$("$moved/bin/kestrova-sim" -- true 2>&1) && fail "kestrova-sim ran without $nodes_library"
    [[ $output == "kestrova-sim: missing $moved/bin/"*"/$nodes_library"* ]] ||
        fail "kestrova-sim without $nodes_library: [$output]"
fi

echo "installed; the tool, the binding and consumers built with CMake and pkg-config ran${sim:+ on the simulated board}"
