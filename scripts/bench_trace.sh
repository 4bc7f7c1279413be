#!/usr/bin/env bash
# The cost of the module's own trace (BROKER_TRACE): the benchmarks' rows of
# the module built without the trace's code (BROKER_TRACE_CODE=OFF, in
# build/untraced), of the module with it and the trace off, and with it on,
# beside each other. The three run one after another in each round, in an
# order that turns from round to round; each figure is the median of its
# rounds, and the spread of the build without the trace (largest less
# smallest, over its median) says how far the others may lie from it by
# chance. Prints one table.
#
#   ROUNDS (default 5), TASKS_FILTER and DELIVERY_FILTER (the benchmarks'
#   rows, as --benchmark_filter; the delivery rows run in a process each
#   unless DELIVERY_FILTER is given), TRACE_MAX_EVENTS (the cap while on;
#   default 20,000,000: about 200 MB while recording and 3 GB at most while
#   the file is written; the tight loops' repetitions record millions of
#   events, 16 million for the sixteen subscribers' row, and past the cap
#   "on" would measure events dropped, not recorded). The table is followed
#   by the most events that a recording of the "on" runs dropped (its
#   file's last recording).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
rounds=${ROUNDS:-5}
tasks_filter=${TASKS_FILTER:-'BM_(CpuImmediate|CpuDelivery|CpuTimed/gap_us:1000|Immediate)/'}
# A process, and so a recording, per row: together they would pass the cap.
delivery_filters=('BM_Sync_Ours/1/.*threads:1$' 'BM_Sync_Ours/16/.*threads:1$'
    'BM_AsyncLatency_Ours/')
[ -n "${DELIVERY_FILTER:-}" ] && delivery_filters=("$DELIVERY_FILTER")
targets=(broker tasks_benchmark delivery_benchmark)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
quiet() {  # runs a build step, showing its output only when it fails
    "$@" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
}
quiet cmake --preset default
quiet cmake --build --preset default -j 4 --target "${targets[@]}"
quiet cmake --preset default -B build/untraced -DBROKER_TRACE_CODE=OFF
quiet cmake --build build/untraced -j 4 --target "${targets[@]}"
dropped() {  # notes what the last recording of an "on" run dropped
    [ -f "$out/trace.json" ] || return 0
    # The summary is the file's last line.
    tail -c 400 "$out/trace.json" | grep -o '"dropped_events":[0-9]*' | cut -d: -f2 \
        >>"$out/dropped.txt" || true
    rm -f "$out/trace.json"
}
run() {  # variant round
    local variant=$1 round=$2 dir=build/default
    local env=(env -u BROKER_TRACE -u BROKER_TRACE_MAX_EVENTS -u BROKER_TRACE_PAYLOAD)
    [ "$variant" = untraced ] && dir=build/untraced
    if [ "$variant" = on ]; then
        env+=(BROKER_TRACE="$out/trace.json" BROKER_TRACE_MAX_EVENTS="${TRACE_MAX_EVENTS:-20000000}")
    fi
    "${env[@]}" "$dir/bench/tasks/tasks_benchmark" --benchmark_filter="$tasks_filter" \
        --benchmark_out="$out/tasks.$variant.$round.json" --benchmark_out_format=json \
        >/dev/null 2>"$out/machine.txt"
    dropped
    local i=0 filter
    for filter in "${delivery_filters[@]}"; do
        i=$((i + 1))
        "${env[@]}" "$dir/bench/delivery/delivery_benchmark" --benchmark_filter="$filter" \
            --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
            --benchmark_out="$out/delivery$i.$variant.$round.json" --benchmark_out_format=json \
            >/dev/null 2>>"$out/machine.txt"
        dropped
    done
}
orders=("untraced off on" "off on untraced" "on untraced off")
for round in $(seq 1 "$rounds"); do
    for variant in ${orders[$(( (round - 1) % 3 ))]}; do
        echo "round $round/$rounds: $variant" >&2
        run "$variant" "$round"
    done
done
grep -m1 "^Machine:" "$out/machine.txt" || true
echo "Commit: $(git rev-parse --short HEAD)$(git diff --quiet || echo ' (with changes)'), $rounds rounds"
python3 - "$out" "$rounds" <<'PY'
import glob, json, os, statistics, sys

out, rounds = sys.argv[1], int(sys.argv[2])
values = {}  # (row, figure) -> variant -> [per round]
order = []
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    base = os.path.basename(path).split(".")
    if len(base) != 4:
        continue
    _, variant, _, _ = base
    for b in json.load(open(path)).get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        row = b["run_name"]
        figures = {k: v for k, v in b.items() if k.startswith("ours_")}
        if not figures:
            figures = {"time_" + b.get("time_unit", "ns"): b["real_time"]}
        for name, v in figures.items():
            key = (row, name)
            if key not in values:
                values[key] = {}
                order.append(key)
            values[key].setdefault(variant, []).append(v)

def med(xs):
    return statistics.median(xs) if xs else None

print("| Row | Figure | Without the trace's code (spread) | Trace off | Trace on | Off / without | On / without |")
print("|---|---|---|---|---|---|---|")
for key in order:
    v = values[key]
    base, off, on = med(v.get("untraced", [])), med(v.get("off", [])), med(v.get("on", []))
    if base is None:
        continue
    xs = v["untraced"]
    spread = (max(xs) - min(xs)) / base if base else 0
    r = lambda x: "-" if x is None or not base else f"{x / base:.2f}"
    f = lambda x: "-" if x is None else f"{x:,.1f}"
    print(f"| {key[0]} | {key[1]} | {f(base)} (±{spread * 100:.0f}%) | {f(off)} | {f(on)} | {r(off)} | {r(on)} |")
PY
if [ -s "$out/dropped.txt" ]; then
    echo "Trace on: at most $(sort -n "$out/dropped.txt" | tail -1) events dropped by the last recording of a run"
fi
