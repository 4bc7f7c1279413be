#!/usr/bin/env bash
# Sets up the machine for the builds it runs, then builds and runs the whole
# test suite in each: 64-bit, 32-bit, AddressSanitizer+UndefinedBehaviorSanitizer,
# ThreadSanitizer, 64-bit with clang (which checks the lock statements),
# 32-bit Windows (under Wine, with one wineserver kept up for the whole build
# and test), and the fuzz build (clang), whose tests run each fuzz target for
# a bounded time (FUZZ_SECONDS, 30 by default). Stops at the first build or
# test that fails. Arguments name the builds to run, all seven without any;
# only what those need is set up (scripts/setup.sh). BROKER_TEST_PRINT=1
# prints what would be set up and built, and does neither.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default m32 asan tsan clang win32 fuzz)
print=${BROKER_TEST_PRINT:-}
if [ "$print" = 1 ]; then
    export BROKER_SETUP_PRINT=1
fi
bash scripts/setup.sh "${presets[@]}"
[ "$print" = 1 ] && exit 0

jobs=$(nproc)
for p in "${presets[@]}"; do
    if [ "$p" = win32 ]; then
        started=0
        bash scripts/wine-server.sh start || started=$?
        if [ "$started" -eq 0 ]; then
            trap 'bash scripts/wine-server.sh stop' EXIT
        elif [ "$started" -ne 3 ]; then
            exit "$started"
        fi
    fi
    echo "=== build: $p"
    if [ "$p" = fuzz ]; then
        cmake --preset "$p" -DFUZZ_SECONDS="${FUZZ_SECONDS:-30}" >/dev/null
    else
        cmake --preset "$p" >/dev/null
    fi
    cmake --build --preset "$p" -j "$jobs"
    echo "=== test: $p"
    ctest --preset "$p" -j "$jobs"
done
echo "=== all builds passed: ${presets[*]}"
