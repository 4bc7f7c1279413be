#!/usr/bin/env bash
# Builds the delivery benchmarks and prints one table: ours against each
# anchor, measured in one process, interleaved at random, the median of 10
# repetitions of every figure, and the ratio to its anchor (time ratios: below
# 1.0 is faster than the anchor; throughput ratios: above 1.0 is faster).
# --busy runs the asynchronous rows with one busy process per core beside it.
# BENCH_PIN (e.g. "taskset -c 2-14", set by scripts/bench.sh --cpus=) is put
# before the program. DELIVERY_BENCHMARK names another build of the program
# (a copy kept from an earlier commit, for before and after), which is then
# run as it is, without a build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
if [ -z "${DELIVERY_BENCHMARK:-}" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default -j 4 --target delivery_benchmark >/dev/null
fi
out="$(mktemp)"
machine="$(mktemp)"
trap 'rm -f "$out" "$machine"' EXIT
${BENCH_PIN:-} "${DELIVERY_BENCHMARK:-./build/default/bench/delivery/delivery_benchmark}" \
    --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json "$@" >"$out" 2>"$machine"
cat "$machine"
python3 - "$out" <<'PY'
import json, re, sys

rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    rows[name] = b

def get(prefix, arg=None, threads=None, field="real_time"):
    for name, b in rows.items():
        parts = name.split("/")
        if parts[0] != prefix:
            continue
        if arg is not None and parts[1] != str(arg):
            continue
        if threads is not None and f"threads:{threads}" not in name:
            continue
        return b[field] if field in b else b.get("counters", {}).get(field)
    return None

def fmt(v, digits=1):
    return "-" if v is None else f"{v:,.{digits}f}"

def ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}"

print("| Path | Ours | Anchor | Floor | Ours / anchor | Ours / floor |")
print("|---|---|---|---|---|---|")
for threads in (1, 8):
    for n in (1, 4, 16, 64):
        if threads == 1:
            ours = get("BM_Sync_Ours", n, 1)
            sig = get("BM_Sync_Signals2", n, 1)
            flo = get("BM_Sync_Floor", n, 1)
            print(f"| sync N={n}, 1 thread, ns | {fmt(ours)} | Signals2 {fmt(sig)} | {fmt(flo)} | {ratio(ours, sig)} | {ratio(ours, flo)} |")
        else:
            m = lambda p: (get(p, n, 8, "items_per_second") or 0) / 1e6
            ours, sig, flo = m("BM_Sync_Ours"), m("BM_Sync_Signals2"), m("BM_Sync_Floor")
            one = (get("BM_Sync_Ours", n, 1, "items_per_second") or 0) / 1e6
            print(f"| sync N={n}, 8 threads, total M/s (1 thread: {fmt(one, 2)}, scaling {ratio(ours, one)}x) | {fmt(ours, 2)} | Signals2 {fmt(sig, 2)} | {fmt(flo, 2)} | {ratio(sig, ours)} | {ratio(flo, ours)} |")
for n in (1, 4, 16, 64):
    ref = get("BM_Sync_OursRefHost", n, 1)
    ours = get("BM_Sync_Ours", n, 1)
    print(f"| sync N={n} through the reference host, 1 thread, ns | {fmt(ref)} | minimal host {fmt(ours)} | | {ratio(ref, ours)} | |")
for n in (1, 64):
    m = lambda t: (get("BM_Sync_OursRefHost", n, t, "items_per_second") or 0) / 1e6
    print(f"| sync N={n} through the reference host, 8 threads, total M/s (1 thread: {fmt(m(1), 3)}) | {fmt(m(8), 3)} | | | scaling {ratio(m(8), m(1))}x | |")
for q in ("p50_us", "p99_us"):
    ours = get("BM_AsyncLatency_Ours", field=q)
    asio = get("BM_AsyncLatency_AsioPool", field=q)
    tpc = get("BM_AsyncLatency_ThreadPerCall", field=q)
    ref = get("BM_AsyncLatency_OursRefHost", field=q)
    print(f"| async latency {q[:3]}, µs | {fmt(ours, 2)} (reference host {fmt(ref, 2)}) | asio::thread_pool(10) {fmt(asio, 2)}; thread per call {fmt(tpc, 2)} | | {ratio(ours, asio)} | |")
ours = get("BM_AsyncBurst_Ours", field="items_per_second")
asio = get("BM_AsyncBurst_AsioPool", field="items_per_second")
tpc = get("BM_AsyncBurst_ThreadPerCall", field="items_per_second")
print(f"| async burst of 10,000, k/s | {fmt((ours or 0)/1e3)} | asio {fmt((asio or 0)/1e3)}; thread per call {fmt((tpc or 0)/1e3)} | | {ratio(asio, ours)} | |")
ours = get("BM_AsyncBurst_Ours", field="caller_ns")
asio = get("BM_AsyncBurst_AsioPool", field="caller_ns")
tpc = get("BM_AsyncBurst_ThreadPerCall", field="caller_ns")
print(f"| async burst, caller's cost per call, µs | {fmt((ours or 0)/1e3, 2)} | asio {fmt((asio or 0)/1e3, 2)}; thread per call {fmt((tpc or 0)/1e3, 2)} | | {ratio(ours, asio)} | |")
for field, label, scale, digits in (("cpu_ns", "CPU per call, µs", 1e3, 2),
                                   ("switches", "voluntary switches per call", 1, 3),
                                   ("caller_switches", "the caller's own voluntary switches per call", 1, 3)):
    ours = get("BM_AsyncBurst_Ours", field=field)
    asio = get("BM_AsyncBurst_AsioPool", field=field)
    tpc = get("BM_AsyncBurst_ThreadPerCall", field=field)
    print(f"| async burst, {label} | {fmt((ours or 0)/scale, digits)} | asio {fmt((asio or 0)/scale, digits)}; thread per call {fmt((tpc or 0)/scale, digits)} | | {ratio(ours, asio)} | |")
print()
print("| Part of an asynchronous delivery (burst of 10,000) | Caller, ns | Its part, ns | CPU per call, ns | Switches per call (the caller's) | Caller / pool's post |")
print("|---|---|---|---|---|---|")
asio = get("BM_AsyncBurst_AsioPool", field="caller_ns")
before = 0
for step, label in enumerate(("the record's copy and share", "+ the subscribers' snapshot",
                              "+ the hand-over to a tracker's threads", "the export's call (whole)")):
    c = get("BM_AsyncParts", step, field="caller_ns")
    part = "-" if c is None or step == 3 else fmt(c - before)
    print(f"| {label} | {fmt(c)} | {part} | {fmt(get('BM_AsyncParts', step, field='cpu_ns'))} | {fmt(get('BM_AsyncParts', step, field='switches'), 3)} ({fmt(get('BM_AsyncParts', step, field='caller_switches'), 3)}) | {ratio(c, asio)} |")
    if c is not None: before = c
PY
