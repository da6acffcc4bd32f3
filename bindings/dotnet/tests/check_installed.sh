#!/usr/bin/env bash
# The .NET binding as cmake --install leaves it: the binding's .cs files compiled with mcs
# into Kestrova.dll, with the installed Kestrova.dll.config beside it, and a host compiled
# against it; under kestrova-sim the host lists the board through libKestrovaBoard.so.1,
# with only the runtime libraries (no unversioned libKestrovaBoard.so) on the loader's path.
# Without the config Mono cannot find the library: the config is what makes it work.
# Usage: check_installed.sh BUILD_DIR MCS MONO KESTROVA_SIM
set -euo pipefail
build=$1 mcs=$2 mono=$3 sim=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
dotnet=$work/prefix/share/kestrova-daq/dotnet
for file in KestrovaBoard.cs KestrovaDaq.cs Kestrova.dll.config; do
    [ -f "$dotnet/$file" ] || fail "not installed: share/kestrova-daq/dotnet/$file"
done

# The runtime libraries alone, as the library packages install them.
mkdir "$work/runtime" "$work/host"
cp -L "$build/libKestrovaBoard.so.1" "$build/libKestrovaDAQ.so.1" "$work/runtime/"
cd "$work/host"
"$mcs" -nologo -target:library -out:Kestrova.dll "$dotnet/KestrovaBoard.cs" "$dotnet/KestrovaDaq.cs"
cp "$dotnet/Kestrova.dll.config" .
"$mcs" -nologo -r:Kestrova.dll -out:host.exe "$(dirname "$0")/KestrovaBoardHost.cs"

expected="16c0:05dc Kestrova USB|Kestrova32 DAQ|KD-0001|001/002"
output=$(LD_LIBRARY_PATH=$work/runtime "$sim" -- "$mono" host.exe list 2>&1) ||
    fail "host.exe list: $output"
[ "$output" = "$expected" ] || fail "host.exe list printed [$output], expected [$expected]"

rm Kestrova.dll.config
if output=$(LD_LIBRARY_PATH=$work/runtime "$sim" -- "$mono" host.exe list 2>&1); then
    fail "without Kestrova.dll.config the host still ran: [$output]"
fi
grep -q DllNotFoundException <<<"$output" || fail "without the config: [$output]"
echo "the installed .NET binding runs on libKestrovaBoard.so.1 through its dllmap"
