#!/usr/bin/env python3
"""Prints, as markdown, how natjoin stands against its targets, from run.sh --record lines.

    targets.py [--spill SPILL.tsv] [--spill-n N] [--spill-limit SIZE] [--at N] RESULTS.tsv

The targets are ratios measured in one run, side by side:

- chain3 and multikey at N = 1,000,000, 3,000,000, 10,000,000 and 30,000,000: natjoin's median
  time at most 0.5 x the faster of DuckDB and Polars; fanout at 1,000,000 and 3,000,000: at
  most 0.5 x the fastest peer measured;
- natjoin on every core at most 0.6 x natjoin --threads 1 (the natjoin1 tool) on chain3,
  multikey and fanout at 1,000,000 and 10,000,000;
- on a given number of cores (run.sh --threads T: every tool pinned to the same T cores, or a
  run without it on a machine of T cores), chain3 at 1,000,000, 3,000,000, 10,000,000 and
  30,000,000 on 2 cores and at 10,000,000 on 8: natjoin's time at most 0.5 x DuckDB's;
- natjoin on 8 cores at most 0.25 x natjoin on one thread (chain3 at 10,000,000), and on 2
  cores at most 0.6 x on one (fanout at 1,000,000);
- the time per result row at 10,000,000 and 30,000,000 at most 1.25 x its value at 1,000,000
  (chain3, multikey);
- chain3 at 1,000,000 and 10,000,000: at most 4 x the floor (reading the input plus writing
  natjoin's output);
- natjoin's own memory, its peak RssAnon (run.sh's run under tests/peak_anon.py), at most
  0.5 x DuckDB's peak RSS at every workload and N at which bench/all.sh runs DuckDB, with
  natjoin's VmHWM over DuckDB's peak RSS beside it;
- with --spill, from bench/spill.sh's record of chain3 at 30,000,000 under --memory-limit 512M:
  at most 1.3 x natjoin's unlimited time and 0.5 x DuckDB's time under the same limit,
  temporary bytes written at most 0.5 x DuckDB's (the peak size of each one's temporary
  directory beside them, where recorded), and peak RssAnon within the limit + 64 MiB;
  --spill-n and --spill-limit read another run of spill.sh than 30,000,000 under 512M.

A target whose figures are missing from the record shows "not measured". Then a table of the
runs on given numbers of cores (natjoin's and each peer's time on each, and over one
thread's), and one of natjoin's time, its time per result row and its peak RssAnon at every N
(100,000 to 30,000,000 in bench/all.sh). Lines from before run.sh recorded RssAnon lack those
fields; they show "–"; lines from before it recorded threads and cores are runs on every core
of a machine whose count they do not say. Where a tool was measured more than once for the
same workload, N and threads, the last line counts. --at N reads the lines measured at N as
if they were measured at every size a target names: a short check of the harness and the
record on a small run, not a measurement. Standard library only.
"""

import argparse
import csv
import re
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

# (workload, sizes, cores, peer, at most): natjoin's time over the peer's, both on those cores.
CORES_PEER_TARGETS = [
    ("chain3", (1_000_000, 3_000_000, 10_000_000, 30_000_000), 2, "duckdb", 0.5),
    ("chain3", (10_000_000,), 8, "duckdb", 0.5),
]
# (workload, size, cores, at most): natjoin on those cores over natjoin on one thread.
SCALING_TARGETS = [("chain3", 10_000_000, 8, 0.25), ("fanout", 1_000_000, 2, 0.6)]

SPILL_N = 30_000_000
SPILL_LIMIT = "512M"
SPILL_ANON_SLACK_BYTES = 64 << 20
SPILL_UNLIMITED_BOUND = 1.3
SPILL_DUCKDB_BOUND = 0.5
SPILL_TEMP_BOUND = 0.5

MIB = 1 << 20


def load(path, key_fields):
    """The record's lines by key_fields; a field a line lacks (an older line) counts as empty."""
    table = {}
    with open(path, newline="") as source:
        for row in csv.DictReader(source, delimiter="\t"):
            table[tuple(row.get(field) or "" for field in key_fields)] = row
    return table


def load_results(path, at=None):
    """run.sh's record by (workload, n, tool, threads); with `at`, the lines at that N stand for
    every size a target names as well."""
    table = load(path, ("workload", "n", "tool", "threads"))
    if at is not None:
        sizes = set(GROWTH_SIZES) | {n for _, sizes, *_ in PEER_TARGETS + CORES_PEER_TARGETS for n in sizes}
        sizes |= {n for _, n, *_ in SCALING_TARGETS}
        for (workload, n, tool, threads), row in list(table.items()):
            if n == str(at):
                for size in sizes:
                    table[(workload, str(size), tool, threads)] = row
    return table


def field_value(row, field):
    """The field as a float; None when the row or the field is missing or empty."""
    if not row:
        return None
    value = row.get(field)
    return float(value) if value not in (None, "") else None


def number(table, workload, n, tool, field):
    """The field of a run on every core (without run.sh --threads)."""
    return field_value(table.get((workload, str(n), tool, "")), field)


def side_by_side(table, workload, n, tools, cores):
    """{tool: line} for the tools measured in one configuration on `cores` cores: pinned to them
    (run.sh --threads), else a run on every core of a machine that had that many; None if none."""
    for threads in (str(cores), ""):
        rows = {tool: table.get((workload, str(n), tool, threads)) for tool in tools}
        if all(rows.values()) and (threads or all(row.get("cores") == str(cores) for row in rows.values())):
            return rows
    return None


def one_thread(table, workload, n):
    """natjoin's line on one thread: pinned to one core, else natjoin --threads 1 on every core."""
    return table.get((workload, str(n), "natjoin", "1")) or table.get((workload, str(n), "natjoin1", ""))


def seconds_over(top, bottom):
    """The ratio of two lines' median times and the measured text that shows both."""
    ours, theirs = field_value(top, "median_s"), field_value(bottom, "median_s")
    ratio = quotient(ours, theirs)
    if ratio is None:
        return None, "–"
    return ratio, f"{ratio:.2f} ({ours:.3g} s ÷ {theirs:.3g} s)"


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
            cores = (table.get((workload, str(n), "natjoin", "")) or {}).get("cores")
            every = f"every core ({cores})" if cores else "every core"
            lines.append(line(workload, n, f"time on {every} ≤ {THREADS_BOUND:g} × on one thread",
                              shown(ratio), verdict(ratio, THREADS_BOUND)))
    return lines


def cores_lines(table):
    lines = []
    for workload, sizes, cores, peer, bound in CORES_PEER_TARGETS:
        for n in sizes:
            rows = side_by_side(table, workload, n, ("natjoin", peer), cores) or {}
            ratio, measured = seconds_over(rows.get("natjoin"), rows.get(peer))
            lines.append(line(workload, n, f"time on {cores} cores ≤ {bound:g} × {PEER_NAMES[peer]} on them",
                              measured, verdict(ratio, bound)))
    for workload, n, cores, bound in SCALING_TARGETS:
        rows = side_by_side(table, workload, n, ("natjoin",), cores) or {}
        ratio, measured = seconds_over(rows.get("natjoin"), one_thread(table, workload, n))
        lines.append(line(workload, n, f"time on {cores} cores ≤ {bound:g} × on one thread",
                          measured, verdict(ratio, bound)))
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


def size_in_bytes(text):
    """A size as natjoin's --memory-limit reads it: a number, then K, M, G or T for 1024^1..4."""
    match = re.fullmatch(r"([0-9]+)([KMGT]?)", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: '{text}' (a number, then K, M, G or T)")
    return int(match[1]) << (10 * " KMGT".index(match[2] or " "))


def temporary_line(where, limited, duckdb, duckdb_failed):
    """Temporary bytes written (besides the output) against DuckDB's, with each one's peak
    temporary directory beside them where the record has it."""
    ours, theirs = field_value(limited, "written_bytes"), field_value(duckdb, "written_bytes")
    if duckdb_failed or None in (ours, theirs):
        measured, outcome = "–", "not measured: DuckDB failed" if duckdb_failed else "not measured"
    else:
        measured = f"{ours / MIB:,.0f} MiB (DuckDB {theirs / MIB:,.0f} MiB)"
        outcome = verdict(ours / theirs, SPILL_TEMP_BOUND) if theirs else "short: DuckDB wrote none"
        peaks = field_value(limited, "peak_temp_bytes"), field_value(duckdb, "peak_temp_bytes")
        if None not in peaks:
            measured += f"; at most {peaks[0] / MIB:,.0f} MiB on disk at once (DuckDB {peaks[1] / MIB:,.0f} MiB)"
    return line("chain3", where, f"temporary bytes written ≤ {SPILL_TEMP_BOUND:g} × DuckDB's", measured, outcome)


def spill_lines(spill, n, limit):
    """The spilling targets from bench/spill.sh's record: its last run at N under LIMIT."""
    limit_bytes = size_in_bytes(limit)

    def row(tool):
        return spill.get((str(n), str(limit_bytes), tool))

    limited, unlimited, duckdb = row("natjoin_limit"), row("natjoin"), row("duckdb")
    where = f"{n:,} under {limit}"
    time = field_value(limited, "median_s")
    ratio = quotient(time, field_value(unlimited, "median_s"))
    lines = [line("chain3", where, f"time ≤ {SPILL_UNLIMITED_BOUND:g} × natjoin without a limit",
                  shown(ratio), verdict(ratio, SPILL_UNLIMITED_BOUND))]
    duckdb_failed = duckdb is not None and duckdb["status"] != "ok"
    ratio = quotient(time, field_value(duckdb, "median_s"))
    lines.append(line("chain3", where, f"time ≤ {SPILL_DUCKDB_BOUND:g} × DuckDB under the same limit",
                      shown(ratio), "not measured: DuckDB failed" if duckdb_failed
                      else verdict(ratio, SPILL_DUCKDB_BOUND)))
    lines.append(temporary_line(where, limited, duckdb, duckdb_failed))
    anon = field_value(limited, "peak_anon_kib")
    bound = limit_bytes + SPILL_ANON_SLACK_BYTES
    ratio = quotient(anon * 1024, bound) if anon is not None else None
    measured = f"{anon / 1024:,.0f} MiB" if anon is not None else "–"
    lines.append(line("chain3", where, f"peak RssAnon ≤ {limit} + 64 MiB ({bound // MIB:,} MiB)",
                      measured, verdict(ratio, 1)))
    return lines


def spill_note(spill, n, limit):
    limited = spill.get((str(n), str(size_in_bytes(limit)), "natjoin_limit"))
    if not limited:
        return [f"The spilling lines need bench/spill.sh at N = {n:,} and LIMIT={limit}, "
                "which has not been recorded."]
    return [f"The spilling lines come from `bash bench/spill.sh` ({limited['date'][:10]}, natjoin "
            f"revision {limited['revision']}, medians of {limited['runs']} run(s)), natjoin without "
            "and with the limit and DuckDB under it in one run."]


def targets_table(table, spill, spill_n, spill_limit):
    lines = ["How natjoin stands against its targets (ratios from the tables below, natjoin and "
             "the peers in the same run):", "",
             "| workload | N | target | measured | |", "|---|--:|---|--:|---|"]
    lines += peer_lines(table) + cores_lines(table) + threads_lines(table) + flat_lines(table)
    lines += floor_lines(table) + memory_lines(table)
    if spill is not None:
        lines += spill_lines(spill, spill_n, spill_limit) + [""] + spill_note(spill, spill_n, spill_limit)
    return lines


def cores_table(table):
    """Each run on a given number of cores (run.sh --threads): the median time of natjoin and of
    each peer on each count, over its time on one thread where that was measured too."""
    pinned = sorted({(workload, int(n), tool, int(threads)) for (workload, n, tool, threads) in table
                     if threads and tool in ("natjoin", *PEER_NAMES)})
    if not pinned:
        return []
    counts = sorted({threads for *_, threads in pinned})
    lines = ["Every tool on the same cores (`run.sh --threads T`: taskset, natjoin --threads T, DuckDB's "
             "threads, POLARS_MAX_THREADS), median seconds and, in parentheses, over one thread's:", "",
             "| workload | N | tool | " + " | ".join(f"{count} core{'s' if count > 1 else ''}"
                                                    for count in counts) + " |",
             "|---|--:|---|" + "--:|" * len(counts)]
    for workload, n, tool in sorted({(w, n, t) for w, n, t, _ in pinned}, key=lambda k: (k[0], k[1], k[2] != "natjoin", k[2])):
        one = field_value(table.get((workload, str(n), tool, "1")), "median_s")
        cells = []
        for count in counts:
            time = field_value(table.get((workload, str(n), tool, str(count))), "median_s")
            if time is None:
                cells.append("–")
            elif one and count != 1:
                cells.append(f"{time:.3f} ({time / one:.2f})")
            else:
                cells.append(f"{time:.3f}")
        name = "natjoin" if tool == "natjoin" else PEER_NAMES[tool]
        lines.append(f"| {workload} | {n:,} | {name} | " + " | ".join(cells) + " |")
    return lines + [""]


def growth_table(table):
    measured = {int(n) for (_, n, tool, threads) in table if tool == "natjoin" and not threads}
    sizes = sorted(measured | set(GROWTH_SIZES))
    lines = ["natjoin's growth with N (linear growth keeps the per-row figures flat; RssAnon is "
             "natjoin's own memory, bytes ÷ N in parentheses):", "",
             "| workload | | " + " | ".join(f"N = {n:,}" for n in sizes) + " |",
             "|---|---|" + "--:|" * len(sizes)]
    for workload in WORKLOADS:
        if not any((workload, str(n), "natjoin", "") in table for n in sizes):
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
    parser.add_argument("--spill-n", type=int, default=SPILL_N, help=f"spill.sh's N (default {SPILL_N})")
    parser.add_argument("--spill-limit", default=SPILL_LIMIT, help=f"spill.sh's LIMIT (default {SPILL_LIMIT})")
    parser.add_argument("--at", type=int, help="read the lines at N as those of every target's size")
    parser.add_argument("record", help="run.sh --record lines")
    args = parser.parse_args(argv)
    try:
        size_in_bytes(args.spill_limit)
    except argparse.ArgumentTypeError as error:
        parser.error(f"--spill-limit: {error}")
    table = load_results(args.record, args.at)
    spill = load(args.spill, ("n", "limit_bytes", "tool")) if args.spill else None
    growth = load_results(args.record)
    print("\n".join(targets_table(table, spill, args.spill_n, args.spill_limit) + [""] + cores_table(growth)
                    + growth_table(growth)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
