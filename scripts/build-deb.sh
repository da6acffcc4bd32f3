#!/usr/bin/env bash
# Builds the Debian packages of debian/control into dist/ (with their .changes and
# .buildinfo) and checks them with lintian, which must report no error and no warning (the
# overrides in debian/ say why each one is there). Installs the build dependencies first (as
# root). Builds in a copy of the tree under build/deb, so the checkout is left as it was.
set -euo pipefail
cd "$(dirname "$0")/.."

# The packages named in debian/control's Build-Depends, without versions or architecture
# qualifiers; debhelper-compat is provided by debhelper.
build_depends=$(awk '
    /^Build-Depends:/ { inside = 1; sub(/^Build-Depends:/, "") }
    inside && /^[^ \t]/ && !/^Build-Depends:/ { inside = 0 }
    inside { print }' debian/control |
    tr ',' '\n' | sed 's/([^)]*)//; s/^[ \t]*//; s/[ \t]*$//; /^$/d; s/:any$//; s/^debhelper-compat$/debhelper/')
# shellcheck disable=SC2086 # one package a word
scripts/install-packages.sh build-essential dpkg-dev lintian $build_depends

# One version: VERSION's, which debian/changelog must repeat.
project_version=$(cat VERSION)
package_version=$(dpkg-parsechangelog -S Version)
if [ "$project_version" != "$package_version" ]; then
    echo "error: VERSION says version $project_version, debian/changelog $package_version;" \
         "add a debian/changelog entry for $project_version" >&2
    exit 1
fi

work=build/deb
source=$work/kestrova-daq-$package_version
rm -rf "$work"
mkdir -p "$source"
tar --exclude=./.git --exclude=./build --exclude=./dist -cf - . | tar -xf - -C "$source"

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
(cd "$source" && dpkg-buildpackage -us -uc -b)

mkdir -p dist
for package in $(sed -n 's/^Package: //p' debian/control); do
    rm -f dist/"$package"_*.deb
done
rm -f dist/kestrova-daq_*.changes dist/kestrova-daq_*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo dist/
rm -rf "$work"

changes=dist/kestrova-daq_${package_version}_$(dpkg-architecture -qDEB_HOST_ARCH).changes
echo "== lintian $changes =="
lintian --display-info --display-experimental --show-overrides --fail-on error,warning "$changes"
echo "== lintian: no error, no warning =="
