#!/usr/bin/env python3
"""Prints, as markdown, how natjoin stands against its targets, from run.sh --record lines.

    targets.py RESULTS.tsv

The targets are ratios measured in one run at N = 1,000,000: natjoin's median time and
peak RSS against named peers, and against the floor (reading the input plus writing
natjoin's output). A second table shows how natjoin's time and memory grow with N, one
column for each N natjoin was measured at (100,000 to 10,000,000 in bench/all.sh; a
workload not measured at some N shows "–" there).
Where a tool was measured more than once for the same workload and N, the last line counts.
Standard library only.
"""

import csv
import sys

TARGET_N = 1_000_000
PEER_NAMES = {"sqlite": "SQLite", "duckdb": "DuckDB", "polars": "Polars", "pandas": "pandas",
              "miller": "Miller", "coreutils": "coreutils"}

# (workload, what, measure, peers, at most): natjoin's measure over the peers' must be at
# most the bound; "fastest" means the smallest of every peer measured.
TARGETS = [
    ("chain3", "time", "median_s", ["duckdb"], 0.5),
    ("chain3", "peak RSS", "peak_rss_kib", ["duckdb"], 0.5),
    ("multikey", "time", "median_s", ["duckdb"], 0.5),
    ("multikey", "peak RSS", "peak_rss_kib", ["duckdb"], 0.5),
    ("fanout", "time", "median_s", ["fastest"], 0.5),
    ("fanout", "peak RSS", "peak_rss_kib", ["duckdb"], 1.0),
    ("cross", "time", "median_s", ["sqlite"], 0.5),
]
FLOOR_BOUND = 5.0


def load(path):
    table = {}
    with open(path, newline="") as source:
        for row in csv.DictReader(source, delimiter="\t"):
            table[(row["workload"], int(row["n"]), row["tool"])] = row
    return table


def number(table, workload, n, tool, field):
    row = table.get((workload, n, tool))
    return float(row[field]) if row and row[field] != "" else None


def verdict(ratio, bound):
    if ratio is None:
        return "not measured"
    if ratio <= bound:
        return "met"
    return f"short by {ratio / bound:.1f}×"


def targets_table(table):
    lines = [f"How natjoin stands at N = {TARGET_N:,} (ratios from the tables below):", "",
             "| workload | target | measured | |", "|---|---|--:|---|"]
    for workload, what, field, peers, bound in TARGETS:
        ours = number(table, workload, TARGET_N, "natjoin", field)
        if peers == ["fastest"]:
            candidates = [(number(table, workload, TARGET_N, tool, field), tool) for tool in PEER_NAMES]
            candidates = [c for c in candidates if c[0] is not None]
            theirs, peer = min(candidates) if candidates else (None, None)
            peer_text = f"the fastest peer ({PEER_NAMES[peer]})" if peer else "the fastest peer"
        else:
            peer = peers[0]
            theirs = number(table, workload, TARGET_N, peer, field)
            peer_text = PEER_NAMES[peer]
        ratio = ours / theirs if ours is not None and theirs else None
        bound_text = f"{bound:g} × " if bound != 1 else ""
        shown = f"{ratio:.2f}" if ratio is not None else "–"
        lines.append(f"| {workload} | {what} ≤ {bound_text}{peer_text}'s | {shown} | {verdict(ratio, bound)} |")
    for workload in ("chain3", "multikey", "fanout", "cross"):
        ours = number(table, workload, TARGET_N, "natjoin", "median_s")
        read = number(table, workload, TARGET_N, "floor_read", "median_s")
        write = number(table, workload, TARGET_N, "floor_write", "median_s")
        ratio = ours / (read + write) if None not in (ours, read, write) and read + write > 0 else None
        shown = f"{ratio:.1f}" if ratio is not None else "–"
        lines.append(f"| {workload} | time ≤ {FLOOR_BOUND:g} × the floor (read + write) | {shown} | "
                     f"{verdict(ratio, FLOOR_BOUND)} |")
    return lines


def scaling_table(table):
    sizes = sorted({n for (_, n, tool) in table if tool == "natjoin"})
    lines = ["natjoin's growth with N (linear growth keeps the per-row columns flat):", ""]
    header = "| workload | " + " | ".join(f"N = {n:,}: s, MiB" for n in sizes) + \
             " | µs per result row | peak RSS bytes ÷ N |"
    lines += [header, "|---|" + "--:|" * (len(sizes) + 2)]
    for workload in ("chain3", "multikey", "fanout", "cross"):
        cells, per_row, per_input = [], [], []
        for n in sizes:
            row = table.get((workload, n, "natjoin"))
            if not row:
                cells.append("–")
                continue
            seconds, kib, rows = float(row["median_s"]), float(row["peak_rss_kib"]), int(row["rows"] or 0)
            cells.append(f"{seconds:.3f}, {kib / 1024:.0f}")
            if rows:
                per_row.append(f"{seconds / rows * 1e6:.2f}")
            per_input.append(f"{kib * 1024 / n:.0f}")
        lines.append(f"| {workload} | " + " | ".join(cells) + f" | {' → '.join(per_row)} | {' → '.join(per_input)} |")
    return lines


def main(argv):
    if len(argv) != 1:
        print("usage: targets.py RESULTS.tsv", file=sys.stderr)
        return 2
    table = load(argv[0])
    print("\n".join(targets_table(table) + [""] + scaling_table(table)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
