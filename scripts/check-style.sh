#!/usr/bin/env bash
# The house style, checked: every C and C++ file of the tree as .clang-format has it
# (clang-format --dry-run -Werror), and .clang-tidy's checks on src/ and tools/ with no
# warning, on the compile commands of a build of this machine's platform.
# Usage: check-style.sh [BUILD_DIR]   (default build/native, configured here when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-packages.sh clang-format clang-tidy build-essential cmake pkg-config libusb-dev \
    nlohmann-json3-dev zlib1g-dev
build=${1:-build/native}

# Files of other projects (libusb-win32's header) keep their own style.
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^src/libusb-win32/')
status=0
if ! clang-format --dry-run -Werror "${sources[@]}" 2>"$build.format.log"; then
    echo "clang-format: $(grep -c 'error:' "$build.format.log") places differ:" >&2
    head -n 40 "$build.format.log" >&2
    status=1
else
    echo "clang-format: ${#sources[@]} files as .clang-format has them"
fi

cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The Windows-only files are checked where they compile: not here.
mapfile -t checked < <(git ls-files 'src/*.cpp' 'tools/*.cpp' |
    grep -v -e '^src/os/windows/' -e '^src/dllmain.cpp$' -e '_windows.cpp$')
if ! printf '%s\n' "${checked[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet >"$build.tidy.log" 2>&1; then
    echo "clang-tidy: warnings in src/ and tools/:" >&2
    grep -E 'warning:|error:' "$build.tidy.log" | head -n 40 >&2
    status=1
else
    echo "clang-tidy: ${#checked[@]} files of src/ and tools/, no warning"
fi
exit "$status"
