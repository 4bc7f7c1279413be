#!/usr/bin/env bash
# Builds the default preset (benchmarks on) and runs the benchmarks: the
# scheduled and immediate tasks (bench/tasks) and, when it is there,
# scripts/bench_delivery.sh. Every figure is measured in the same process as
# its anchor, interleaved, median of 10 repetitions. Prints the programs'
# reports, then one table of all their rows.
#
# --busy runs the lateness, CPU and asynchronous delivery rows with one busy
# process per core beside the benchmarks (processes of their own, so their
# CPU is not counted); every table says which machine it comes from. Other
# arguments go to the tasks benchmark, e.g. --benchmark_filter=Burst.
# --trace adds scripts/bench_trace.sh: rows of the module without the
# trace's code, with the trace off and with it on, beside each other.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

busy=()
args=()
trace=0
for arg in "$@"; do
    if [ "$arg" = --busy ]; then
        busy=(--busy)
    elif [ "$arg" = --trace ]; then
        trace=1
    else
        args+=("$arg")
    fi
done

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target broker tasks_benchmark delivery_benchmark

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "=== bench/tasks"
./build/default/bench/tasks/tasks_benchmark --benchmark_color=false ${busy[@]+"${busy[@]}"} ${args[@]+"${args[@]}"} | tee "$out/tasks.txt"

if [ -f scripts/bench_delivery.sh ]; then
    echo "=== scripts/bench_delivery.sh"
    bash scripts/bench_delivery.sh ${busy[@]+"${busy[@]}"} | tee "$out/delivery.txt"
fi

echo
echo "=== all benchmarks (ratio: ours / anchor)"
grep -h '^Machine:' "$out"/*.txt || true
cat "$out/tasks.txt" $( [ -f "$out/delivery.txt" ] && echo "$out/delivery.txt" ) | grep -E '^\| ' || true

if [ "$trace" = 1 ]; then
    echo
    echo "=== scripts/bench_trace.sh (the module's own trace: without its code, off, on)"
    bash scripts/bench_trace.sh
fi
