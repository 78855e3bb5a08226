#!/usr/bin/env bash
# Measures everything the results page shows, in one go, and refreshes it:
#
#   bash bench/all.sh            measure, then report
#   bash bench/all.sh --report   report again from the last measurement (no runs)
#
# 1. bench/setup.sh (installs what is missing);
# 2. every workload at N = 100,000 and 1,000,000 with every tool, then at 3,000,000 with
#    the tools in $BIG_TOOLS (default natjoin,natjoin1,duckdb,polars,coreutils: SQLite, pandas and
#    Miller take minutes per run there), then chain3 and multikey at 10,000,000 with the
#    tools in $HUGE_TOOLS (default natjoin,natjoin1,duckdb,polars), $RUNS runs each (default 3);
# 3. docs/bench.png from the recorded numbers (bench/plot.py);
# 4. bench/RESULTS.md: the part between its "measured" markers is replaced by the machine,
#    the versions, natjoin against its targets (bench/targets.py), the tables and the
#    command; the text around it is kept.
#
# natjoin is $NATJOIN as for run.sh; NATJOIN_REVISION, if set, names its source (for a
# binary built elsewhere than this checkout). The numbers go to bench/work/results.tsv
# (the previous file is kept as results.tsv.old), the tables to bench/work/tables.md.
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
work=$bench_dir/work
record=$work/results.tsv
tables=$work/tables.md
info=$work/run-info

report_only=false
case "${1:-}" in
  --report) report_only=true ;;
  "") ;;
  *) echo "usage: bash bench/all.sh [--report]" >&2; exit 2 ;;
esac

natjoin=${NATJOIN:-$root/build/natjoin}
case "$natjoin" in /*) ;; *) natjoin=$PWD/$natjoin ;; esac
export NATJOIN=$natjoin

if ! $report_only; then
  runs=${RUNS:-3}
  big_tools=${BIG_TOOLS:-natjoin,natjoin1,duckdb,polars,coreutils}
  huge_tools=${HUGE_TOOLS:-natjoin,natjoin1,duckdb,polars}
  started=$(date +%s)
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  bash "$bench_dir/setup.sh"
  mkdir -p "$work"
  if [ ! -x "$natjoin" ]; then  # run.sh builds it; do that once, before any timing
    bash "$bench_dir/run.sh" --tools natjoin --runs 1 cross 100 >/dev/null
  fi
  [ -f "$record" ] && mv "$record" "$record.old"
  : >"$tables"
  for n in 100000 1000000 3000000 10000000; do
    tools=natjoin,natjoin1,sqlite,duckdb,polars,pandas,miller,coreutils
    workloads="chain3 multikey fanout cross"
    case "$n" in
      3000000) tools=$big_tools ;;
      10000000) tools=$huge_tools; workloads="chain3 multikey" ;;
    esac
    for workload in $workloads; do
      bash "$bench_dir/run.sh" --tools "$tools" --runs "$runs" --record "$record" "$workload" "$n" | tee -a "$tables"
      echo >>"$tables"
    done
  done
  revision=${NATJOIN_REVISION:-}
  if [ -z "$revision" ]; then
    revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
    git -C "$root" diff --quiet HEAD -- src 2>/dev/null || revision="$revision with uncommitted changes in src/"
  fi
  {
    echo "date=$(date -u +%Y-%m-%d)"
    echo "minutes=$(( ($(date +%s) - started + 59) / 60 ))"
    echo "runs=$runs"
    echo "big_tools=$big_tools"
    echo "huge_tools=$huge_tools"
    echo "load_before=$load_before"
    echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "revision=$revision"
  } >"$info"
fi

if [ ! -s "$record" ] || [ ! -s "$tables" ] || [ ! -f "$info" ]; then
  echo "all.sh: nothing measured yet" >&2
  exit 1
fi
value() { sed -n "s/^$1=//p" "$info"; }

/usr/bin/python3 "$bench_dir/plot.py" "$record" "$root/docs/bench.png"

{
  echo "Measured $(value date) by \`bash bench/all.sh\` ($(value minutes) min in all). The machine's"
  echo "2 cores are shared with other work: the load average was $(value load_before) before the run"
  echo "and $(value load_after) after it (above 2, other processes competed for the cores), and each"
  echo "table's last line gives it at that table's end. The tools take turns run by run, so such"
  echo "load falls on all of them alike; compare ratios within one table rather than seconds across."
  echo
  echo "| | |"
  echo "|---|---|"
  echo "| cores (nproc) | $(nproc) |"
  echo "| CPU | $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') |"
  echo "| memory | $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) |"
  echo "| system | $(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release), Linux $(uname -r) |"
  echo "| natjoin | $("$natjoin" --version 2>&1 | head -n 1), revision $(value revision) |"
  echo "| SQLite | $(sqlite3 --version | cut -d' ' -f1-2) |"
  echo "| DuckDB | $(cd "$bench_dir" && node duckdb_join.mjs --version), Node.js $(node --version) |"
  echo "| Polars | $(cd "$bench_dir" && node polars_join.mjs --version), Node.js $(node --version) |"
  echo "| pandas | $(/usr/bin/python3 "$bench_dir/pandas_join.py" --version) |"
  echo "| Miller | $(mlr --version) |"
  echo "| coreutils | $(sort --version | head -n 1), $(join --version | head -n 1) |"
  echo
  python3 "$bench_dir/targets.py" "$record"
  echo
  echo "Each table comes from \`bash bench/run.sh --runs $(value runs) WORKLOAD N\`; at N = 3,000,000"
  huge_note=
  [ -z "$(value huge_tools)" ] ||
    huge_note=", and at N = 10,000,000 (chain3 and multikey only) with \`--tools $(value huge_tools)\`"
  echo "with \`--tools $(value big_tools)\` (SQLite, pandas and Miller would take minutes per run)$huge_note."
  echo
  cat "$tables"
} >"$work/measured.md"

/usr/bin/python3 - "$bench_dir/RESULTS.md" "$work/measured.md" <<'EOF'
import sys
results_path, measured_path = sys.argv[1:]
begin, end = "<!-- measured: begin (bench/all.sh writes this part) -->", "<!-- measured: end -->"
measured = open(measured_path).read().rstrip("\n")
try:
    text = open(results_path).read()
except FileNotFoundError:
    text = "# Benchmark results\n\n" + begin + "\n" + end + "\n"
if begin not in text or end not in text:
    sys.exit(f"all.sh: {results_path} has no measured markers")
head, rest = text.split(begin, 1)
_, tail = rest.split(end, 1)
open(results_path, "w").write(head + begin + "\n" + measured + "\n" + end + tail)
EOF
echo "all.sh: bench/RESULTS.md and docs/bench.png refreshed" >&2
