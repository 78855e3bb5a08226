#!/usr/bin/env python3
"""Prints, as markdown, how natjoin stands against its targets, from run.sh --record lines.

    targets.py RESULTS.tsv

The targets are ratios measured in one run: natjoin's median time and peak RSS against
named peers at N = 1,000,000 to 10,000,000, against the floor (reading the input plus
writing natjoin's output), against itself on one thread (natjoin1), and its time per result
row at every size against its value at 1,000,000. A second table shows how natjoin's time and memory grow with N, one
column for each N natjoin was measured at (100,000 to 10,000,000 in bench/all.sh; a
workload not measured at some N shows "–" there).
Where a tool was measured more than once for the same workload and N, the last line counts.
Standard library only.
"""

import csv
import sys

PEER_NAMES = {"sqlite": "SQLite", "duckdb": "DuckDB", "polars": "Polars", "pandas": "pandas",
              "miller": "Miller", "coreutils": "coreutils"}

# (workload, sizes, what, measure, peers, at most): natjoin's measure over the peers' must
# be at most the bound at every size; a list of several peers means the smallest of them
# ("fastest": every peer measured).
TARGETS = [
    ("chain3", (1_000_000, 3_000_000, 10_000_000), "time", "median_s", ["duckdb", "polars"], 0.5),
    ("multikey", (1_000_000, 3_000_000, 10_000_000), "time", "median_s", ["duckdb", "polars"], 0.5),
    ("chain3", (1_000_000, 3_000_000), "peak RSS", "peak_rss_kib", ["duckdb"], 0.5),
    ("multikey", (1_000_000, 3_000_000), "peak RSS", "peak_rss_kib", ["duckdb"], 0.5),
    ("chain3", (10_000_000,), "peak RSS", "peak_rss_kib", ["duckdb"], 0.75),
    ("multikey", (10_000_000,), "peak RSS", "peak_rss_kib", ["duckdb"], 0.75),
    ("fanout", (1_000_000, 3_000_000), "time", "median_s", ["fastest"], 0.5),
    ("fanout", (1_000_000, 3_000_000), "peak RSS", "peak_rss_kib", ["duckdb"], 1.0),
    ("cross", (1_000_000,), "time", "median_s", ["sqlite"], 0.5),
]
FLOOR_BOUND = 5.0
# natjoin on two threads against natjoin on one (the natjoin1 tool), at N = 1,000,000.
THREADS_BOUND = 0.6
# The time per result row at every size within this share of its value at 1,000,000.
FLAT_BOUND = 0.25
FLAT_WORKLOADS = {"chain3": (100_000, 1_000_000, 3_000_000, 10_000_000),
                  "multikey": (100_000, 1_000_000, 3_000_000, 10_000_000),
                  "fanout": (100_000, 1_000_000, 3_000_000)}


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


def peer_measure(table, workload, n, field, peers):
    names = list(PEER_NAMES) if peers == ["fastest"] else peers
    candidates = [(number(table, workload, n, tool, field), tool) for tool in names]
    candidates = [c for c in candidates if c[0] is not None]
    return min(candidates) if candidates else (None, None)


def targets_table(table):
    lines = ["How natjoin stands against its targets (ratios from the tables below, natjoin and "
             "the peers in the same run):", "",
             "| workload | N | target | measured | |", "|---|--:|---|--:|---|"]
    for workload, sizes, what, field, peers, bound in TARGETS:
        for n in sizes:
            ours = number(table, workload, n, "natjoin", field)
            theirs, peer = peer_measure(table, workload, n, field, peers)
            if peers == ["fastest"]:
                peer_text = "the fastest peer" + (f" ({PEER_NAMES[peer]})" if peer else "")
            elif len(peers) > 1:
                peer_text = "the faster of " + " and ".join(PEER_NAMES[p] for p in peers) + \
                    (f" ({PEER_NAMES[peer]})" if peer else "")
            else:
                peer_text = PEER_NAMES[peers[0]]
            ratio = ours / theirs if ours is not None and theirs else None
            bound_text = f"{bound:g} × " if bound != 1 else ""
            shown = f"{ratio:.2f}" if ratio is not None else "–"
            lines.append(f"| {workload} | {n:,} | {what} ≤ {bound_text}{peer_text} | {shown} | "
                         f"{verdict(ratio, bound)} |")
    ours = number(table, "chain3", 1_000_000, "natjoin", "median_s")
    read = number(table, "chain3", 1_000_000, "floor_read", "median_s")
    write = number(table, "chain3", 1_000_000, "floor_write", "median_s")
    ratio = ours / (read + write) if None not in (ours, read, write) and read + write > 0 else None
    shown = f"{ratio:.1f}" if ratio is not None else "–"
    lines.append(f"| chain3 | 1,000,000 | time ≤ {FLOOR_BOUND:g} × the floor (read + write) | {shown} | "
                 f"{verdict(ratio, FLOOR_BOUND)} |")
    for workload in ("chain3", "multikey", "fanout"):
        two = number(table, workload, 1_000_000, "natjoin", "median_s")
        one = number(table, workload, 1_000_000, "natjoin1", "median_s")
        ratio = two / one if two is not None and one else None
        shown = f"{ratio:.2f}" if ratio is not None else "–"
        lines.append(f"| {workload} | 1,000,000 | time on every core ≤ {THREADS_BOUND:g} × on one | "
                     f"{shown} | {verdict(ratio, THREADS_BOUND)} |")
    for workload, sizes in FLAT_WORKLOADS.items():
        def per_row(n):
            seconds = number(table, workload, n, "natjoin", "median_s")
            rows = number(table, workload, n, "natjoin", "rows")
            return seconds / rows if seconds is not None and rows else None
        base = per_row(1_000_000)
        spread = [per_row(n) / base - 1 for n in sizes if per_row(n) is not None and base]
        if not spread:
            lines.append(f"| {workload} | 100,000 to {sizes[-1]:,} | time per result row within "
                         f"± {FLAT_BOUND:.0%} of 1,000,000's | – | not measured |")
            continue
        worst = max(spread, key=abs)
        met = "met" if abs(worst) <= FLAT_BOUND else f"short: {worst:+.0%}"
        lines.append(f"| {workload} | 100,000 to {sizes[-1]:,} | time per result row within "
                     f"± {FLAT_BOUND:.0%} of 1,000,000's | {worst:+.0%} | {met} |")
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
