#!/usr/bin/python3
"""Draws docs/bench.png from the numbers run.sh --record wrote.

    plot.py RESULTS.tsv OUTPUT.png

One row of panels per workload: median wall time and peak RSS, grouped by N, one bar per
tool (log scales: the tools differ by orders of magnitude). The time panel also shows the
floor (reading the input plus writing natjoin's output). Only runs on every core are drawn,
not those run.sh --threads pinned to fewer (lines from before that column are every core's).
Where a tool was measured more than once for the same workload and N, the last line counts.
Debian's python3-matplotlib.
"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

WORKLOADS = [
    ("chain3", "chain3: R(a,b) ⋈ S(b,c) ⋈ T(c,d), ~N rows"),
    ("multikey", "multikey: join on two attributes, ~N rows"),
    ("fanout", "fanout: keys repeat, ~10 × N rows"),
    ("cross", "cross: no common attribute, √N × √N rows"),
]
TOOLS = [
    ("natjoin", "natjoin", "#d62728"),
    ("duckdb", "DuckDB", "#1f77b4"),
    ("polars", "Polars", "#17becf"),
    ("sqlite", "SQLite", "#2ca02c"),
    ("pandas", "pandas", "#9467bd"),
    ("miller", "Miller", "#8c564b"),
    ("coreutils", "sort + join", "#ff7f0e"),
    ("floor", "floor (read + write)", "#7f7f7f"),
]


def load(path):
    table = {}
    with open(path, newline="") as source:
        for row in csv.DictReader(source, delimiter="\t"):
            if row.get("threads"):  # a run on given cores (run.sh --threads); the bars are every core's
                continue
            table[(row["workload"], int(row["n"]), row["tool"])] = row
    # The floor is the sum of its two parts.
    for (workload, n, tool), row in list(table.items()):
        if tool == "floor_read" and (workload, n, "floor_write") in table:
            write = table[(workload, n, "floor_write")]
            table[(workload, n, "floor")] = {
                "median_s": float(row["median_s"]) + float(write["median_s"]),
                "peak_rss_kib": "",
            }
    return table


def label_n(n):
    if n >= 1_000_000 and n % 1_000_000 == 0:
        return f"N = {n // 1_000_000}M"
    if n >= 1000 and n % 1000 == 0:
        return f"N = {n // 1000}k"
    return f"N = {n}"


def panel(axes, table, workload, sizes, field, scale, unit, tools):
    # Each group holds the tools measured at that size, side by side and centred.
    present = {n: [t for t in tools if (workload, n, t[0]) in table and table[(workload, n, t[0])][field] != ""]
               for n in sizes}
    width = 0.8 / max(len(group) for group in present.values())
    drawn = set()
    for position, n in enumerate(sizes):
        group = present[n]
        for index, (tool, name, color) in enumerate(group):
            value = float(table[(workload, n, tool)][field]) * scale
            x = position + width * (index - (len(group) - 1) / 2)
            bars = axes.bar([x], [value], width, label=None if tool in drawn else name, color=color,
                            edgecolor="black" if tool == "natjoin" else color, linewidth=0.8)
            drawn.add(tool)
            text = f"{value:.2f}" if value < 10 else f"{value:.0f}"
            axes.annotate(text, (x, value), ha="center", va="bottom", fontsize=6, rotation=90,
                          xytext=(0, 2), textcoords="offset points")
    axes.set_yscale("log")
    axes.set_xlim(-0.5, len(sizes) - 0.5)
    axes.set_xticks(range(len(sizes)))
    axes.set_xticklabels([label_n(n) for n in sizes])
    axes.set_ylabel(unit)
    axes.margins(y=0.25)
    axes.grid(axis="y", which="major", alpha=0.3)


def main(argv):
    if len(argv) != 2:
        print("usage: plot.py RESULTS.tsv OUTPUT.png", file=sys.stderr)
        return 2
    table = load(argv[0])
    present = {tool for (_, _, tool) in table}
    tools = [t for t in TOOLS if t[0] in present]
    workloads = [(w, title) for w, title in WORKLOADS if any(k[0] == w for k in table)]
    if not workloads:
        print(f"plot.py: no measurements in {argv[0]}", file=sys.stderr)
        return 1
    figure, grid = plt.subplots(len(workloads), 2, figsize=(13, 3.6 * len(workloads)), squeeze=False)
    for row, (workload, title) in enumerate(workloads):
        sizes = sorted({n for (w, n, _) in table if w == workload})
        panel(grid[row][0], table, workload, sizes, "median_s", 1.0, "median wall time, s", tools)
        panel(grid[row][1], table, workload, sizes, "peak_rss_kib", 1 / 1024, "peak RSS, MiB",
              [t for t in tools if t[0] != "floor"])
        grid[row][0].set_title(f"{title}: time", fontsize=10, loc="left")
        grid[row][1].set_title(f"{title}: memory", fontsize=10, loc="left")
    handles_by_label = {}
    for row in range(len(workloads)):
        for handle, label in zip(*grid[row][0].get_legend_handles_labels()):
            handles_by_label.setdefault(label, handle)
    labels = [name for _, name, _ in tools if name in handles_by_label]
    handles = [handles_by_label[name] for name in labels]
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.985 - 0.004 * len(workloads)),
                  ncol=len(labels), frameon=False)
    figure.suptitle("natjoin against its peers (lower is better; log scales)", y=0.998)
    figure.tight_layout(rect=(0, 0, 1, 0.955))
    figure.savefig(argv[1], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
