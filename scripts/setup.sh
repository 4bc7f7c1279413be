#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again: it does
# nothing when everything is already there.
set -euo pipefail

packages=(
    cmake ninja-build g++ g++-multilib
    libboost-thread1.81-dev:amd64 libboost-date-time1.81-dev:amd64 libboost-system1.81-dev:amd64
    libboost-thread1.81-dev:i386 libboost-date-time1.81-dev:i386 libboost-system1.81-dev:i386
    googletest libbenchmark-dev binutils
    libboost-json1.81-dev:amd64 libboost-program-options1.81-dev:amd64 libcairo2-dev libfontconfig-dev pkg-config
    clang-14 libclang-rt-14-dev
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
fi
as_root apt-get update -q -o DPkg::Lock::Timeout=600
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
