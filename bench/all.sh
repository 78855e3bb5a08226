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
#    tools in $HUGE_TOOLS (default natjoin,natjoin1,duckdb,polars) and fanout there with
#    $HUGE_FANOUT_TOOLS (default natjoin,natjoin1: its target at that size is two threads
#    against one, and its 100 million result rows would take the peers minutes), then chain3
#    and multikey at 30,000,000 with $HUGE30_TOOLS (default natjoin,duckdb,polars) on inputs
#    from gen.py --fast (run.sh --fast: the default way would hold some 20 GiB); then the
#    same cores for every tool (run.sh --threads T: taskset, natjoin --threads T, DuckDB's
#    threads, POLARS_MAX_THREADS): chain3 and fanout at $SWEEP_N (default 10,000,000) on
#    each of $SWEEP_THREADS (default "1 2 4 8"; counts above nproc are left out) with
#    $SWEEP_TOOLS (default natjoin,duckdb,polars) and $SWEEP_FANOUT_TOOLS (the same by
#    default), and on 2 cores chain3 at 1,000,000, 3,000,000 and 30,000,000 (--fast) with
#    $TWO_CORE_TOOLS (default natjoin,duckdb) and fanout at 1,000,000 on 1 and 2 threads
#    (natjoin): the targets on 2 cores, where the machine has more (on a machine of 2 cores
#    the runs above are already those); and last bench/spill.sh (chain3 at 30,000,000 under
#    --memory-limit 512M, natjoin against DuckDB), unless SPILL=0; $RUNS runs each (default
#    3). Sizes above $MAX_N (default 30000000) are left out, spill.sh with 30,000,000:
#    MAX_N=1000000 is a run of a few minutes;
# 3. docs/bench.png from the recorded numbers (bench/plot.py);
# 4. bench/RESULTS.md: the part between its "measured" markers is replaced by the machine,
#    the versions, natjoin against its targets (bench/targets.py, with spill.sh's record
#    when there is one), the tables and the command; the text around it is kept.
#
# natjoin is $NATJOIN as for run.sh; NATJOIN_REVISION, if set, names its source (for a
# binary built elsewhere than this checkout). The numbers go to bench/work/results.tsv
# (the previous file is kept as results.tsv.old), the tables to bench/work/tables.md,
# spill.sh's figures to bench/work/spill.tsv (appended; the last run counts).
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
# shellcheck source=bench/common.sh
source "$bench_dir/common.sh"
work=$bench_dir/work
record=$work/results.tsv
spill_record=$work/spill.tsv
spill_n=30000000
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
  huge_fanout_tools=${HUGE_FANOUT_TOOLS:-natjoin,natjoin1}
  huge30_tools=${HUGE30_TOOLS:-natjoin,duckdb,polars}
  sweep_n=${SWEEP_N:-10000000}
  sweep_tools=${SWEEP_TOOLS:-natjoin,duckdb,polars}
  sweep_fanout_tools=${SWEEP_FANOUT_TOOLS:-$sweep_tools}
  two_core_tools=${TWO_CORE_TOOLS:-natjoin,duckdb}
  cores=$(nproc)
  sweep_threads=
  for count in ${SWEEP_THREADS:-1 2 4 8}; do
    [[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "all.sh: SWEEP_THREADS holds '$count', not a thread count" >&2; exit 2; }
    [ "$count" -gt "$cores" ] || sweep_threads+="${sweep_threads:+ }$count"
  done
  max_n=${MAX_N:-30000000}
  spill=${SPILL:-1}
  [[ "$max_n" =~ ^[1-9][0-9]*$ ]] || { echo "all.sh: MAX_N must be a positive integer, not '$max_n'" >&2; exit 2; }
  [ "$max_n" -ge "$spill_n" ] || spill=0
  started=$(date +%s)
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  bash "$bench_dir/setup.sh"
  mkdir -p "$work"
  if [ ! -x "$natjoin" ]; then  # run.sh builds it; do that once, before any timing
    bash "$bench_dir/run.sh" --tools natjoin --runs 1 cross 100 >/dev/null
  fi
  [ -f "$record" ] && mv "$record" "$record.old"
  : >"$tables"
  # measure N WORKLOAD TOOLS [run.sh options]: one table, recorded.
  measure() {
    local n=$1 workload=$2 tools=$3
    shift 3
    [ "$n" -le "$max_n" ] || return 0
    bash "$bench_dir/run.sh" --tools "$tools" --runs "$runs" --record "$record" "$@" "$workload" "$n" | tee -a "$tables"
    echo >>"$tables"
  }
  for n in 100000 1000000; do
    for workload in chain3 multikey fanout cross; do
      measure "$n" "$workload" natjoin,natjoin1,sqlite,duckdb,polars,pandas,miller,coreutils
    done
  done
  for workload in chain3 multikey fanout cross; do measure 3000000 "$workload" "$big_tools"; done
  for workload in chain3 multikey; do measure 10000000 "$workload" "$huge_tools"; done
  measure 10000000 fanout "$huge_fanout_tools"
  for workload in chain3 multikey; do measure 30000000 "$workload" "$huge30_tools" --fast; done
  for count in $sweep_threads; do
    measure "$sweep_n" chain3 "$sweep_tools" --threads "$count"
    measure "$sweep_n" fanout "$sweep_fanout_tools" --threads "$count"
  done
  two_cores=false
  if [ "$cores" -gt 2 ]; then
    two_cores=true
    for n in 1000000 3000000; do measure "$n" chain3 "$two_core_tools" --threads 2; done
    measure 30000000 chain3 "$two_core_tools" --fast --threads 2
    for count in 1 2; do measure 1000000 fanout natjoin --threads "$count"; done
  fi
  if [ "$spill" != 0 ]; then
    SPILL_RECORD=$spill_record RUNS=$runs N=$spill_n LIMIT=512M bash "$bench_dir/spill.sh"
  fi
  revision=$(natjoin_revision)
  {
    echo "date=$(date -u +%Y-%m-%d)"
    echo "minutes=$(( ($(date +%s) - started + 59) / 60 ))"
    echo "runs=$runs"
    echo "big_tools=$big_tools"
    echo "huge_tools=$huge_tools"
    echo "huge_fanout_tools=$huge_fanout_tools"
    echo "huge30_tools=$huge30_tools"
    echo "sweep_n=$sweep_n"
    echo "sweep_threads=$sweep_threads"
    echo "sweep_tools=$sweep_tools"
    echo "sweep_fanout_tools=$sweep_fanout_tools"
    echo "two_core_tools=$($two_cores && echo "$two_core_tools")"
    echo "max_n=$max_n"
    echo "cores=$cores"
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
  measured_cores=$(value cores)
  measured_cores=${measured_cores:-2}  # a run-info from before it said, measured on 2 cores
  echo "$measured_cores cores are shared with other work: the load average was $(value load_before) before the run"
  echo "and $(value load_after) after it (above $measured_cores, other processes competed for the cores), and each"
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
  spill_option=()
  [ ! -s "$spill_record" ] || spill_option=(--spill "$spill_record")
  python3 "$bench_dir/targets.py" "${spill_option[@]}" "$record"
  echo
  max_n=$(value max_n)
  max_n=${max_n:-10000000}  # a run-info from before MAX_N, when 10,000,000 was the largest
  sentence="Each table comes from \`bash bench/run.sh --runs $(value runs) WORKLOAD N\`; at N = 3,000,000"
  sentence+=" with \`--tools $(value big_tools)\` (SQLite, pandas and Miller would take minutes per run)"
  if [ "$max_n" -ge 10000000 ]; then
    sentence+=", at N = 10,000,000 with \`--tools $(value huge_tools)\` for chain3 and multikey"
    [ -z "$(value huge_fanout_tools)" ] || sentence+=" and \`--tools $(value huge_fanout_tools)\` for fanout"
  fi
  if [ "$max_n" -ge 30000000 ]; then
    sentence+=", and at N = 30,000,000, chain3 and multikey only, with \`--fast --tools $(value huge30_tools)\`"
    sentence+=" (inputs from \`gen.py --fast\`: the same distributions, other values)"
  else
    sentence+="; sizes above N = $(group "$max_n") were left out (MAX_N)"
  fi
  if [ -n "$(value sweep_threads)" ] && [ "$(value sweep_n)" -le "$max_n" ]; then
    sentence+=". With \`--threads T\`, every tool on the same T cores, for T in $(value sweep_threads):"
    sentence+=" chain3 and fanout at N = $(group "$(value sweep_n)") with \`--tools $(value sweep_tools)\`"
    [ "$(value sweep_fanout_tools)" = "$(value sweep_tools)" ] ||
      sentence+=" (fanout \`--tools $(value sweep_fanout_tools)\`)"
  fi
  if [ -n "$(value two_core_tools)" ] && [ "$max_n" -ge 1000000 ]; then
    two_core_sizes="N = 1,000,000 and 3,000,000"
    [ "$max_n" -lt 30000000 ] || two_core_sizes="N = 1,000,000, 3,000,000 and 30,000,000 (\`--fast\`)"
    [ "$max_n" -ge 3000000 ] || two_core_sizes="N = 1,000,000"
    sentence+="; with \`--threads 2\`, chain3 at $two_core_sizes with \`--tools $(value two_core_tools)\`"
    sentence+=" and fanout at 1,000,000 with \`--tools natjoin\` (and \`--threads 1\`)"
  fi
  echo "$sentence."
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
