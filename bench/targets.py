#!/usr/bin/env python3
"""Prints, as markdown, how natjoin stands against its targets, from run.sh --record lines.

    targets.py [--spill SPILL.tsv] RESULTS.tsv

The targets are ratios measured in one run, side by side:

- chain3 and multikey at N = 1,000,000, 3,000,000, 10,000,000 and 30,000,000: natjoin's median
  time at most 0.5 x the faster of DuckDB and Polars; fanout at 1,000,000 and 3,000,000: at
  most 0.5 x the fastest peer measured;
- natjoin on two threads at most 0.6 x natjoin --threads 1 (the natjoin1 tool) on chain3,
  multikey and fanout at 1,000,000 and 10,000,000;
- the time per result row at 10,000,000 and 30,000,000 at most 1.25 x its value at 1,000,000
  (chain3, multikey);
- chain3 at 1,000,000 and 10,000,000: at most 4 x the floor (reading the input plus writing
  natjoin's output);
- natjoin's own memory, its peak RssAnon (run.sh's run under tests/peak_anon.py), at most
  0.5 x DuckDB's peak RSS at every workload and N at which bench/all.sh runs DuckDB, with
  natjoin's VmHWM over DuckDB's peak RSS beside it;
- with --spill, from bench/spill.sh's record of chain3 at 30,000,000 under --memory-limit 512M:
  at most 1.3 x natjoin's unlimited time and 0.5 x DuckDB's time under the same limit,
  temporary bytes no more than DuckDB's, and peak RssAnon within the limit + 64 MiB.

A target whose figures are missing from the record shows "not measured". A second table shows
natjoin's time, its time per result row and its peak RssAnon at every N (100,000 to 30,000,000
in bench/all.sh). Lines from before run.sh recorded RssAnon lack those fields; they show "–".
Where a tool was measured more than once for the same workload and N, the last line counts.
Standard library only.
"""

import argparse
import csv
import sys

PEER_NAMES = {"sqlite": "SQLite", "duckdb": "DuckDB", "polars": "Polars", "pandas": "pandas",
              "miller": "Miller", "coreutils": "coreutils"}
FASTEST = "fastest"  # in a target's peers: every peer measured

# (workloads, sizes, peers, at most): natjoin's median time over the smallest of the peers'.
PEER_TARGETS = [
    (("chain3", "multikey"), (1_000_000, 3_000_000, 10_000_000, 30_000_000), ("duckdb", "polars"), 0.5),
    (("fanout",), (1_000_000, 3_000_000), (FASTEST,), 0.5),
]
THREADS_WORKLOADS = ("chain3", "multikey", "fanout")
THREADS_SIZES = (1_000_000, 10_000_000)
THREADS_BOUND = 0.6
FLAT_WORKLOADS = ("chain3", "multikey")
FLAT_BASE = 1_000_000
FLAT_SIZES = (10_000_000, 30_000_000)
FLAT_BOUND = 1.25
FLOOR_SIZES = (1_000_000, 10_000_000)
FLOOR_BOUND = 4.0
MEMORY_BOUND = 0.5
WORKLOADS = ("chain3", "multikey", "fanout", "cross")
GROWTH_SIZES = (100_000, 1_000_000, 3_000_000, 10_000_000, 30_000_000)
# Every size at which bench/all.sh runs DuckDB beside natjoin.
MEMORY_SIZES = {"chain3": GROWTH_SIZES, "multikey": GROWTH_SIZES,
                "fanout": GROWTH_SIZES[:3], "cross": GROWTH_SIZES[:3]}

SPILL_N = 30_000_000
SPILL_LIMIT = "512M"
SPILL_LIMIT_BYTES = 512 << 20
SPILL_ANON_SLACK_BYTES = 64 << 20
SPILL_UNLIMITED_BOUND = 1.3
SPILL_DUCKDB_BOUND = 0.5

MIB = 1 << 20


def load(path, key_fields):
    table = {}
    with open(path, newline="") as source:
        for row in csv.DictReader(source, delimiter="\t"):
            table[tuple(row[field] for field in key_fields)] = row
    return table


def field_value(row, field):
    """The field as a float; None when the row or the field is missing or empty."""
    if not row:
        return None
    value = row.get(field)
    return float(value) if value not in (None, "") else None


def number(table, workload, n, tool, field):
    return field_value(table.get((workload, str(n), tool)), field)


def quotient(top, bottom):
    return top / bottom if top is not None and bottom else None


def verdict(ratio, bound):
    if ratio is None:
        return "not measured"
    if ratio <= bound:
        return "met"
    return f"short by {ratio / bound:.1f}×"


def shown(ratio, digits=2):
    return f"{ratio:.{digits}f}" if ratio is not None else "–"


def line(workload, n, target, measured, outcome):
    size = f"{n:,}" if isinstance(n, int) else n
    return f"| {workload} | {size} | {target} | {measured} | {outcome} |"


def peer_lines(table):
    lines = []
    for workloads, sizes, peers, bound in PEER_TARGETS:
        names = list(PEER_NAMES) if peers == (FASTEST,) else list(peers)
        for workload in workloads:
            for n in sizes:
                candidates = [(number(table, workload, n, tool, "median_s"), tool) for tool in names]
                candidates = [c for c in candidates if c[0] is not None]
                theirs, peer = min(candidates) if candidates else (None, None)
                if peers == (FASTEST,):
                    peer_text = "the fastest peer"
                else:
                    peer_text = "the faster of " + " and ".join(PEER_NAMES[p] for p in peers)
                if peer:
                    peer_text += f" ({PEER_NAMES[peer]})"
                ratio = quotient(number(table, workload, n, "natjoin", "median_s"), theirs)
                lines.append(line(workload, n, f"time ≤ {bound:g} × {peer_text}", shown(ratio),
                                  verdict(ratio, bound)))
    return lines


def threads_lines(table):
    lines = []
    for workload in THREADS_WORKLOADS:
        for n in THREADS_SIZES:
            ratio = quotient(number(table, workload, n, "natjoin", "median_s"),
                             number(table, workload, n, "natjoin1", "median_s"))
            lines.append(line(workload, n, f"time on two threads ≤ {THREADS_BOUND:g} × on one",
                              shown(ratio), verdict(ratio, THREADS_BOUND)))
    return lines


def per_row_s(table, workload, n):
    return quotient(number(table, workload, n, "natjoin", "median_s"),
                    number(table, workload, n, "natjoin", "rows"))


def flat_lines(table):
    lines = []
    for workload in FLAT_WORKLOADS:
        for n in FLAT_SIZES:
            ratio = quotient(per_row_s(table, workload, n), per_row_s(table, workload, FLAT_BASE))
            lines.append(line(workload, n, f"time per result row ≤ {FLAT_BOUND:g} × {FLAT_BASE:,}'s",
                              shown(ratio), verdict(ratio, FLAT_BOUND)))
    return lines


def floor_lines(table):
    lines = []
    for n in FLOOR_SIZES:
        read = number(table, "chain3", n, "floor_read", "median_s")
        write = number(table, "chain3", n, "floor_write", "median_s")
        floor = read + write if None not in (read, write) else None
        ratio = quotient(number(table, "chain3", n, "natjoin", "median_s"), floor)
        lines.append(line("chain3", n, f"time ≤ {FLOOR_BOUND:g} × the floor (read + write)",
                          shown(ratio, 1), verdict(ratio, FLOOR_BOUND)))
    return lines


def memory_lines(table):
    lines = []
    for workload, sizes in MEMORY_SIZES.items():
        for n in sizes:
            duckdb = number(table, workload, n, "duckdb", "peak_rss_kib")
            ratio = quotient(number(table, workload, n, "natjoin", "peak_anon_kib"), duckdb)
            hwm = quotient(number(table, workload, n, "natjoin", "vm_hwm_kib"), duckdb)
            measured = shown(ratio) + (f" (VmHWM {hwm:.2f})" if hwm is not None else "")
            lines.append(line(workload, n, f"peak RssAnon ≤ {MEMORY_BOUND:g} × DuckDB's peak RSS",
                              measured, verdict(ratio, MEMORY_BOUND)))
    return lines


def spill_lines(spill):
    """The spilling targets from bench/spill.sh's record: the last run at SPILL_N, SPILL_LIMIT."""
    def row(tool):
        return spill.get((str(SPILL_N), str(SPILL_LIMIT_BYTES), tool))

    limited, unlimited, duckdb = row("natjoin_limit"), row("natjoin"), row("duckdb")
    where = f"{SPILL_N:,} under {SPILL_LIMIT}"
    time = field_value(limited, "median_s")
    ratio = quotient(time, field_value(unlimited, "median_s"))
    lines = [line("chain3", where, f"time ≤ {SPILL_UNLIMITED_BOUND:g} × natjoin without a limit",
                  shown(ratio), verdict(ratio, SPILL_UNLIMITED_BOUND))]
    duckdb_failed = duckdb is not None and duckdb["status"] != "ok"
    ratio = quotient(time, field_value(duckdb, "median_s"))
    lines.append(line("chain3", where, f"time ≤ {SPILL_DUCKDB_BOUND:g} × DuckDB under the same limit",
                      shown(ratio), "not measured: DuckDB failed" if duckdb_failed
                      else verdict(ratio, SPILL_DUCKDB_BOUND)))
    ours, theirs = field_value(limited, "written_bytes"), field_value(duckdb, "written_bytes")
    if duckdb_failed or None in (ours, theirs):
        measured, outcome = "–", "not measured: DuckDB failed" if duckdb_failed else "not measured"
    else:
        measured = f"{ours / MIB:,.0f} MiB (DuckDB {theirs / MIB:,.0f} MiB)"
        if ours <= theirs:
            outcome = "met"
        elif theirs:
            outcome = verdict(ours / theirs, 1)
        else:
            outcome = "short: DuckDB wrote none"
    lines.append(line("chain3", where, "temporary bytes ≤ DuckDB's", measured, outcome))
    anon = field_value(limited, "peak_anon_kib")
    bound = SPILL_LIMIT_BYTES + SPILL_ANON_SLACK_BYTES
    ratio = quotient(anon * 1024, bound) if anon is not None else None
    measured = f"{anon / 1024:,.0f} MiB" if anon is not None else "–"
    lines.append(line("chain3", where, f"peak RssAnon ≤ {SPILL_LIMIT} + 64 MiB ({bound // MIB:,} MiB)",
                      measured, verdict(ratio, 1)))
    return lines


def spill_note(spill):
    limited = spill.get((str(SPILL_N), str(SPILL_LIMIT_BYTES), "natjoin_limit"))
    if not limited:
        return [f"The spilling lines need bench/spill.sh at N = {SPILL_N:,} and LIMIT={SPILL_LIMIT} "
                "(its default), which has not been recorded."]
    return [f"The spilling lines come from `bash bench/spill.sh` ({limited['date'][:10]}, natjoin "
            f"revision {limited['revision']}, medians of {limited['runs']} run(s)), natjoin without "
            "and with the limit and DuckDB under it in one run."]


def targets_table(table, spill):
    lines = ["How natjoin stands against its targets (ratios from the tables below, natjoin and "
             "the peers in the same run):", "",
             "| workload | N | target | measured | |", "|---|--:|---|--:|---|"]
    lines += peer_lines(table) + threads_lines(table) + flat_lines(table) + floor_lines(table)
    lines += memory_lines(table)
    if spill is not None:
        lines += spill_lines(spill) + [""] + spill_note(spill)
    return lines


def growth_table(table):
    measured = {int(n) for (_, n, tool) in table if tool == "natjoin"}
    sizes = sorted(measured | set(GROWTH_SIZES))
    lines = ["natjoin's growth with N (linear growth keeps the per-row figures flat; RssAnon is "
             "natjoin's own memory, bytes ÷ N in parentheses):", "",
             "| workload | | " + " | ".join(f"N = {n:,}" for n in sizes) + " |",
             "|---|---|" + "--:|" * len(sizes)]
    for workload in WORKLOADS:
        if not any((workload, str(n), "natjoin") in table for n in sizes):
            continue
        seconds, per_row, anon = [], [], []
        for n in sizes:
            time = number(table, workload, n, "natjoin", "median_s")
            seconds.append(f"{time:.3f}" if time is not None else "–")
            micros = per_row_s(table, workload, n)
            per_row.append(f"{micros * 1e6:.2f}" if micros is not None else "–")
            kib = number(table, workload, n, "natjoin", "peak_anon_kib")
            anon.append(f"{kib / 1024:,.0f} ({kib * 1024 / n:.0f})" if kib is not None else "–")
        lines.append(f"| {workload} | s | " + " | ".join(seconds) + " |")
        lines.append("| | µs per result row | " + " | ".join(per_row) + " |")
        lines.append("| | peak RssAnon MiB | " + " | ".join(anon) + " |")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(prog="targets.py", description="natjoin against its targets")
    parser.add_argument("--spill", help="bench/spill.sh's record (bench/work/spill.tsv)")
    parser.add_argument("record", help="run.sh --record lines")
    args = parser.parse_args(argv)
    table = load(args.record, ("workload", "n", "tool"))
    spill = load(args.spill, ("n", "limit_bytes", "tool")) if args.spill else None
    print("\n".join(targets_table(table, spill) + [""] + growth_table(table)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
