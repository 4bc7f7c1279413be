#!/usr/bin/env bash
# Builds the default preset (benchmarks on) and runs the benchmarks: the
# scheduled and immediate tasks (bench/tasks), the caller's cost of a post
# due at once part by part (bench/core/post_breakdown_benchmark) and, when it
# is there, scripts/bench_delivery.sh. Every figure is measured in the same process as
# its anchor, interleaved, median of 10 repetitions. Prints the programs'
# reports, then one table of all their rows.
#
# --busy runs the lateness, CPU and asynchronous delivery rows with one busy
# process per core beside the benchmarks (processes of their own, so their
# CPU is not counted); every table says which machine it comes from.
# --cpus=LIST runs every benchmark under `taskset -c LIST`, to keep it off
# cores that other work uses (the busy processes of --busy with it). Other
# arguments go to the tasks benchmark, e.g. --benchmark_filter=Burst.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

busy=()
args=()
pin=()
for arg in "$@"; do
    case "$arg" in
        --busy) busy=(--busy) ;;
        --cpus=*) pin=(taskset -c "${arg#--cpus=}") ;;
        *) args+=("$arg") ;;
    esac
done

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target broker tasks_benchmark delivery_benchmark post_breakdown_benchmark

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "=== bench/tasks"
${pin[@]+"${pin[@]}"} ./build/default/bench/tasks/tasks_benchmark --benchmark_color=false ${busy[@]+"${busy[@]}"} ${args[@]+"${args[@]}"} | tee "$out/tasks.txt"

if [ ${#busy[@]} -eq 0 ]; then
    echo "=== bench/core/post_breakdown_benchmark"
    ${pin[@]+"${pin[@]}"} ./build/default/bench/core/post_breakdown_benchmark | tee "$out/post.txt"
fi

if [ -f scripts/bench_delivery.sh ]; then
    echo "=== scripts/bench_delivery.sh"
    BENCH_PIN="${pin[*]:-}" bash scripts/bench_delivery.sh ${busy[@]+"${busy[@]}"} | tee "$out/delivery.txt"
fi

echo
echo "=== all benchmarks (ratio: ours / anchor)"
grep -h '^Machine:' "$out"/*.txt || true
cat "$out/tasks.txt" $( [ -f "$out/post.txt" ] && echo "$out/post.txt" ) \
    $( [ -f "$out/delivery.txt" ] && echo "$out/delivery.txt" ) | grep -E '^\| ' || true
