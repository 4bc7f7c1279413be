#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite in all four
# builds: 64-bit, 32-bit, AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer; then builds the fuzz targets with clang and runs each for
# a bounded time (FUZZ_SECONDS, 30 by default). Stops at the first build or
# test that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default m32 asan tsan fuzz)
for p in "${presets[@]}"; do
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
