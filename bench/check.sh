#!/usr/bin/env bash
# The benchmark's short form, as CI runs it: each kind of run bench/all.sh makes, at a small N
# and once each (seconds, not minutes), then bench/targets.py and bench/plot.py on what they
# recorded. A check that the harness runs, agrees with the peers and records what the targets
# read, not a measurement:
#
#   bash bench/check.sh [N]          (default 100,000)
#
# 1. run.sh on every core: chain3 with natjoin, natjoin1, SQLite and DuckDB;
# 2. run.sh --threads T for T = 1 and 2 (those the machine has): chain3 with natjoin, DuckDB
#    and Polars on the same cores, and fanout with natjoin;
# 3. spill.sh at N under a 4M limit (DuckDB with 1GB, under which it runs at this size);
# 4. targets.py --at N on both records, which must find the figures of every target these
#    runs measure; and targets.py and plot.py on the same record cut to the columns of the
#    two earlier forms of run.sh's record, which they must still read.
#
# Each failure prints what went wrong and exits 1. natjoin is $NATJOIN as for run.sh; the
# peers come from bash bench/setup.sh natjoin,sqlite,duckdb,polars,plot.
set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "$0")" && pwd)
n=${1:-100000}
die() { echo "check.sh: $*" >&2; exit 1; }
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a positive integer, not '$n'"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
record=$scratch/results.tsv
spill=$scratch/spill.tsv
cores=$(nproc)
counts=(1)
[ "$cores" -lt 2 ] || counts+=(2)

run() {
  echo "check.sh: run.sh $*" >&2
  bash "$bench_dir/run.sh" --runs 1 --record "$record" "$@" >"$scratch/table.md" ||
    die "run.sh $* failed"
}
run --tools natjoin,natjoin1,sqlite,duckdb chain3 "$n"
for count in "${counts[@]}"; do
  run --threads "$count" --tools natjoin,duckdb,polars chain3 "$n"
  grep -q "on $count core(s) (taskset -c " "$scratch/table.md" || die "run.sh --threads $count's table does not say its cores"
  run --threads "$count" --tools natjoin fanout "$n"
done
echo "check.sh: spill.sh at N=$n under 4M" >&2
N=$n LIMIT=4M DUCKDB_LIMIT=1GB RUNS=1 SPILL_RECORD=$spill bash "$bench_dir/spill.sh" >/dev/null ||
  die "spill.sh failed"

# Every line says the threads it was given (empty on every core) and the cores the tools had.
awk -F '\t' -v cores="$cores" '
  NR == 1 { for (i = 1; i <= NF; i++) field[$i] = i; next }
  {
    threads = $field["threads"]; had = $field["cores"]
    if (threads == "" ? had != cores : had != threads) { print "line " NR ": threads \"" threads "\", cores \"" had "\""; bad = 1 }
  }
  END { if (!("threads" in field) || !("cores" in field)) { print "no threads and cores columns"; bad = 1 } exit bad }
' "$record" >&2 || die "$record does not record each run's threads and cores"
awk -F '\t' 'NR == 1 { for (i = 1; i <= NF; i++) field[$i] = i; next }
  $field["tool"] == "natjoin_limit" && $field["peak_temp_bytes"] !~ /^[1-9][0-9]*$/ { exit 1 }' "$spill" ||
  die "spill.sh recorded no temporary directory size for natjoin under the limit"

python3 "$bench_dir/targets.py" --at "$n" --spill "$spill" --spill-n "$n" --spill-limit 4M "$record" >"$scratch/targets.md" ||
  die "targets.py failed"
# measured WORKLOAD TARGET: the targets table's line for them must have figures.
measured() {
  local found
  found=$(awk -F ' [|] ' -v w="| $1" -v t="$2" '$1 == w && index($3, t) == 1' "$scratch/targets.md" | head -n 1)
  [ -n "$found" ] || die "targets.py has no line for $1: $2"
  case "$found" in *"not measured"*) die "targets.py found no figures for $1: $2 ($found)" ;; esac
}
measured chain3 "time ≤ 4 × the floor"
measured chain3 "peak RssAnon ≤ 0.5 × DuckDB's peak RSS"
measured chain3 "time on every core"
if [ "$cores" -ge 2 ]; then
  measured chain3 "time on 2 cores ≤ 0.5 × DuckDB on them"
  measured fanout "time on 2 cores ≤ 0.6 × on one thread"
fi
measured chain3 "time ≤ 1.3 × natjoin without a limit"
measured chain3 "time ≤ 0.5 × DuckDB under the same limit"
measured chain3 "peak RssAnon ≤ 4M + 64 MiB"
grep -q "^| chain3 | [0-9,]* | natjoin | " "$scratch/targets.md" || die "targets.py shows no table of the runs on given cores"

# The record as the earlier forms of run.sh wrote it: without threads and cores, and before
# that without RssAnon, VmHWM and --fast.
for width in 14 11; do
  cut -f "1-$width" "$record" >"$scratch/old-$width.tsv"
  python3 "$bench_dir/targets.py" "$scratch/old-$width.tsv" >"$scratch/old.md" ||
    die "targets.py cannot read a record of $width columns"
  /usr/bin/python3 "$bench_dir/plot.py" "$scratch/old-$width.tsv" "$scratch/old-$width.png" ||
    die "plot.py cannot read a record of $width columns"
done
/usr/bin/python3 "$bench_dir/plot.py" "$record" "$scratch/bench.png" || die "plot.py failed"
echo "check.sh: the harness ran each kind of run at N=$n; the records hold what targets.py and plot.py read" >&2
