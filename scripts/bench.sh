#!/usr/bin/env bash
# Builds the default preset (benchmarks on) and runs the benchmarks: the
# scheduled and immediate tasks (bench/tasks) and, when it is there,
# scripts/bench_delivery.sh. Every figure is measured in the same process as
# its anchor, interleaved, median of 10 repetitions. Prints the programs'
# reports, then one table of all their rows.
#
# Arguments go to the tasks benchmark, e.g. --benchmark_filter=Burst.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target broker tasks_benchmark

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "=== bench/tasks"
./build/default/bench/tasks/tasks_benchmark --benchmark_color=false "$@" | tee "$out/tasks.txt"

if [ -f scripts/bench_delivery.sh ]; then
    echo "=== scripts/bench_delivery.sh"
    bash scripts/bench_delivery.sh | tee "$out/delivery.txt"
fi

echo
echo "=== all benchmarks (ratio: ours / anchor)"
echo "| Path | Ours | Anchor | Ratio |"
echo "|---|---|---|---|"
cat "$out/tasks.txt" $( [ -f "$out/delivery.txt" ] && echo "$out/delivery.txt" ) | grep -E '^\| ' | grep -vE '^\| Path \|' | grep -vE '^\|[-| ]+\|$' || true
