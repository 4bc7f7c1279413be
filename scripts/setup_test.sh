#!/usr/bin/env bash
# What scripts/test.sh sets up for the builds it is given, through its
# printing mode (scripts/setup.sh's decisions, nothing installed): each
# build's packages and no other build's, the Boost source only for win32.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
failures=0
fail() {
    echo "test.sh $1: $2" >&2
    failures=$((failures + 1))
}
# check "<builds>" "<packages it needs>" "<patterns of packages it must not set up>" <yes|no>
check() {
    local builds=$1 wanted=$2 unwanted=$3 source=$4 out packages
    # shellcheck disable=SC2086  # the builds are words
    if ! out=$(BROKER_TEST_PRINT=1 bash "$repo/scripts/test.sh" $builds); then
        fail "$builds" "failed"
        return
    fi
    packages=" $(sed -n 's/^packages: //p' <<<"$out") "
    for p in $wanted; do
        [[ "$packages" == *" $p "* ]] || fail "$builds" "does not set up $p:$packages"
    done
    for pattern in $unwanted; do
        for p in $packages; do
            # shellcheck disable=SC2053  # a pattern
            [[ "$p" == $pattern ]] && fail "$builds" "sets up $p, which the builds do not need"
        done
    done
    grep -qx "boost source: $source" <<<"$out" || fail "$builds" "Boost source: $out"
}
base="cmake ninja-build g++ googletest libboost-thread1.81-dev:amd64"
host="libboost-json1.81-dev:amd64 libboost-program-options1.81-dev:amd64 libcairo2-dev pkg-config"
others="*:i386 wine* *mingw* clang* libclang* g++-multilib"
check default "$base $host libbenchmark-dev dpkg-dev file" "$others" no
check "asan tsan" "$base $host" "$others libbenchmark-dev" no
check clang "$base $host clang-14 clang-format-14" "*:i386 wine* *mingw* libclang* libbenchmark-dev" no
check fuzz "$base clang-14 libclang-rt-14-dev" "*:i386 wine* *mingw* libcairo* libbenchmark-dev" no
check m32 "$base g++-multilib libboost-thread1.81-dev:i386 libboost-system1.81-dev:i386" \
    "wine* *mingw* clang* libcairo* libbenchmark-dev" no
check win32 "$base g++-mingw-w64-i686-posix wine wine32:i386 dpkg-dev clang-tools-14 lld-14 llvm-14" \
    "clang-14 libclang* libcairo* libbenchmark-dev g++-multilib libboost-*:i386" yes
check "" "$base $host libbenchmark-dev g++-multilib libboost-thread1.81-dev:i386 clang-14
    libclang-rt-14-dev g++-mingw-w64-i686-posix wine32:i386" "" yes
# A name that is no build is refused before anything is set up.
if out=$(BROKER_TEST_PRINT=1 bash "$repo/scripts/test.sh" default nosuch 2>&1) ||
    [[ "$out" == *packages:* ]]; then
    fail "default nosuch" "was not refused: $out"
fi
[ "$failures" -eq 0 ] && echo "test.sh setup: ok"
exit "$failures"
