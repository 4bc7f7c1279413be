#!/usr/bin/env python3
"""Draws a Trace Event JSON file (the module's own trace, or broker-host's
--trace file with the module's merged in) as an SVG picture: one lane per
thread, grouped by process, each slice a box (nested ones narrower, at least
two pixels wide, so that a call of a few microseconds still shows), each
arrow a line from its start to its end, counters as steps. For the docs;
no viewer needed.

    scripts/trace_picture.py TRACE.json OUT.svg [FROM_MS TO_MS]
"""
import json
import sys
from html import escape

WIDTH, LANE, LEFT, TOP = 1100, 26, 190, 30
COLOURS = ["#4c78a8", "#f58518", "#54a24b", "#b279a2", "#e45756", "#72b7b2"]


def main():
    events = json.load(open(sys.argv[1]))["traceEvents"]
    lo = float(sys.argv[3]) * 1000 if len(sys.argv) > 4 else None
    hi = float(sys.argv[4]) * 1000 if len(sys.argv) > 4 else None
    names, procs = {}, {}
    for e in events:
        if e["ph"] == "M" and e["name"] == "thread_name":
            names[(e["pid"], e["tid"])] = e["args"]["name"]
        if e["ph"] == "M" and e["name"] == "process_name":
            procs[e["pid"]] = e["args"]["name"]
    slices = [e for e in events if e["ph"] == "X"]
    counters = [e for e in events if e["ph"] == "C"]
    if lo is None:
        lo = min(e["ts"] for e in slices)
        hi = max(e["ts"] + e["dur"] for e in slices)
    slices = [e for e in slices if e["ts"] + e["dur"] >= lo and e["ts"] <= hi]
    lanes = sorted({(e["pid"], e["tid"]) for e in slices})
    series = sorted({e["name"] for e in counters})
    row = {lane: i for i, lane in enumerate(lanes)}
    height = TOP + LANE * (len(lanes) + 2 * len(series)) + 40
    x = lambda ts: LEFT + (min(max(ts, lo), hi) - lo) / max(hi - lo, 1) * (WIDTH - LEFT - 10)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{WIDTH}" height="{height}" fill="white"/>',
           f'<text x="10" y="18" font-size="13">{escape(sys.argv[1].split("/")[-1])}: '
           f'{(hi - lo) / 1000:.1f} ms from {lo / 1000:.1f} ms</text>']
    for lane, i in row.items():
        y = TOP + i * LANE
        proc = procs.get(lane[0], "").split(":")[0]
        label = (proc + ": " if len(procs) > 1 else "") + names.get(lane, str(lane))
        out.append(f'<text x="6" y="{y + 16}">{escape(label[:34])}</text>')
        out.append(f'<line x1="{LEFT}" y1="{y + LANE - 2}" x2="{WIDTH - 10}" y2="{y + LANE - 2}" stroke="#ddd"/>')
    for e in sorted(slices, key=lambda e: (e["ts"], -e["dur"])):
        lane = (e["pid"], e["tid"])
        depth = sum(1 for o in slices if (o["pid"], o["tid"]) == lane and o is not e and
                    o["ts"] <= e["ts"] and e["ts"] + e["dur"] <= o["ts"] + o["dur"] and o["dur"] > e["dur"])
        y = TOP + row[lane] * LANE + 2 + min(depth, 4) * 3
        x0, x1 = x(e["ts"]), x(e["ts"] + e["dur"])
        colour = COLOURS[hash(e["name"].split(" ")[0]) % len(COLOURS)]
        out.append(f'<rect x="{x0:.1f}" y="{y}" width="{max(x1 - x0, 2):.1f}" height="{LANE - 6 - min(depth, 4) * 6}" '
                   f'fill="{colour}" fill-opacity="0.8"><title>{escape(e["name"])}</title></rect>')
    flows = {}
    for e in events:
        if e["ph"] in ("s", "t", "f") and (e["pid"], e["tid"]) in row:
            flows.setdefault((e.get("cat"), e["name"], e["id"]), []).append(e)
    for chain in flows.values():
        for a, b in zip(chain, chain[1:]):
            ya = TOP + row[(a["pid"], a["tid"])] * LANE + LANE / 2
            yb = TOP + row[(b["pid"], b["tid"])] * LANE + LANE / 2
            out.append(f'<line x1="{x(a["ts"]):.1f}" y1="{ya}" x2="{x(b["ts"]):.1f}" y2="{yb}" '
                       f'stroke="#333" stroke-width="0.8" stroke-opacity="0.6"/>')
    base = TOP + LANE * len(lanes) + 10
    for j, name in enumerate(series):
        points = sorted((e["ts"], e["args"]["value"]) for e in counters if e["name"] == name)
        top = max([v for _, v in points] + [1])
        y0 = base + j * 2 * LANE + 2 * LANE - 8
        out.append(f'<text x="6" y="{y0 - 4}">{escape(name)} (0 to {top})</text>')
        path, last = [], 0
        for ts, v in points:
            if lo <= ts <= hi:
                path.append(f"{x(ts):.1f},{y0 - last / top * (2 * LANE - 12):.1f}")
                path.append(f"{x(ts):.1f},{y0 - v / top * (2 * LANE - 12):.1f}")
            last = v
        if path:
            out.append(f'<polyline points="{" ".join(path)}" fill="none" stroke="#e45756"/>')
    out.append("</svg>")
    open(sys.argv[2], "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
