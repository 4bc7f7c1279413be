#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite in all four
# builds: 64-bit, 32-bit, AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer. Stops at the first build or test that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default m32 asan tsan)
for p in "${presets[@]}"; do
    echo "=== build: $p"
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" -j "$jobs"
    echo "=== test: $p"
    ctest --preset "$p" -j "$jobs"
done
echo "=== all builds passed: ${presets[*]}"
