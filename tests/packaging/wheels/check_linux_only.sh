#!/usr/bin/env bash
# scripts/build-wheels.sh --linux as on a machine without MinGW: in a copy of the tree, with
# dpkg answering that the MinGW packages are not installed (so scripts/install-packages.sh
# would ask apt-get for them, which fails here) and every MinGW program failing. It must
# build and check the sdist and the Linux wheel, and nothing else. Every other package
# build-wheels.sh names must be installed already.
# Usage: check_linux_only.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/bin" "$work/tree"
cat >"$work/bin/dpkg" <<'EOF'
#!/bin/sh
# dpkg on a machine without the MinGW packages
if [ "$1" = -s ]; then
    for package in "$@"; do
        case $package in
        *mingw*) echo "dpkg-query: package '$package' is not installed" >&2; exit 1 ;;
        esac
    done
fi
exec /usr/bin/dpkg "$@"
EOF
printf '#!/bin/sh\necho "apt-get $*: no package can be installed here" >&2\nexit 100\n' \
    >"$work/bin/apt-get"
for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
    for tool in gcc g++ gcc-posix g++-posix windres dlltool objdump; do
        printf '#!/bin/sh\necho "%s: not installed" >&2\nexit 127\n' "$triple-$tool" \
            >"$work/bin/$triple-$tool"
    done
done
chmod 755 "$work"/bin/*

(cd "$source_dir" && tar --exclude=./.git --exclude=./build --exclude=./dist -cf - .) |
    tar -xf - -C "$work/tree"
status=0
(cd "$work/tree" && PATH=$work/bin:$PATH scripts/build-wheels.sh --linux) \
    >"$work/files" 2>"$work/log" || status=$?
if [ "$status" != 0 ]; then
    tail -n 40 "$work/log" >&2
    fail "scripts/build-wheels.sh --linux without MinGW: status $status"
fi
version=$(cat "$source_dir/VERSION")
mapfile -t files < <(cd "$work/tree/dist" && ls)
wheel="^kestrova_daq-$version-py3-none-manylinux_2_[0-9]+_x86_64\.whl\$"
if [ ${#files[@]} != 2 ] || ! [[ ${files[0]} =~ $wheel ]] ||
    [ "${files[1]}" != "kestrova_daq-$version.tar.gz" ]; then
    fail "dist/ holds [${files[*]}], not the Linux wheel and the sdist alone"
fi
[ "$(cat "$work/files")" = "$(printf 'dist/%s\n' "${files[@]}")" ] ||
    fail "it printed [$(cat "$work/files")]"
for folder in win32 win64; do
    [ ! -e "$work/tree/build/$folder" ] || fail "it configured build/$folder"
done
grep -q "the sdist and the Linux wheel: as promised" "$work/log" ||
    fail "check_wheels.py did not pass: $(tail -n 5 "$work/log")"
echo "build-wheels.sh --linux without MinGW: ${files[*]}"
