#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are not installed yet.
# Packages for i386 (NAME:i386) enable that architecture first. Needs root for an install.
set -euo pipefail

missing=()
for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "error: run as root to install the packages above (or install them yourself)" >&2
    exit 1
fi
# The phases of scripts/test.sh may ask side by side: one apt-get at a time, and what another
# one installed meanwhile is not asked for again.
exec 9>/var/lock/kestrova-install-packages.lock
flock 9
still_missing=()
for package in "${missing[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || still_missing+=("$package")
done
[ ${#still_missing[@]} -eq 0 ] && exit 0
missing=("${still_missing[@]}")
for package in "${missing[@]}"; do
    case "$package" in
    *:i386) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
    esac
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
