#!/usr/bin/env bash
# What moving the join to an engine costs on one machine: chain3 through
# natjoin, and through --export on a Dask cluster of two workers and on a
# PostgreSQL server, started here (scripts/servers.sh) and stopped by process
# id. Not part of CI.
#
#   bash bench/scaleout.sh [--workers N] [--threads N] [N]
#
# N is chain3's rows per relation (default 1000000); --workers (default 2) and
# --threads (default 1) shape the Dask cluster. Prints the wall time of each
# stage: natjoin's run, the export, run-dask.py, and run-postgres.sql. Each
# engine's result.csv must hold natjoin's result, the same rows in the same
# order, or the script fails with no times: no time belongs to a wrong answer.
# Installs what is missing (Debian's python3-dask, python3-distributed,
# python3-pandas, postgresql).
set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
die() { echo "scaleout.sh: $*" >&2; exit 1; }

workers=2
threads=1
n=1000000
while [ $# -gt 0 ]; do
  case "$1" in
    --workers) workers=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    -*) die "unknown option '$1'" ;;
    *) n=$1; shift ;;
  esac
done
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a positive integer, not '$n'"
[[ "$workers" =~ ^[1-9][0-9]*$ ]] || die "--workers must be a positive integer"
[[ "$threads" =~ ^[1-9][0-9]*$ ]] || die "--threads must be a positive integer"

# shellcheck source=bench/common.sh
source "$bench_dir/common.sh"
find_natjoin scaleout.sh
bash "$root/scripts/install_missing.sh" python3-dask python3-distributed python3-pandas postgresql
# shellcheck source=scripts/servers.sh
source "$root/scripts/servers.sh"

data=$bench_dir/work/chain3-$n-seed1
stamp=$(python3 "$bench_dir/gen.py" --workload chain3 --n "$n" --seed 1 --out "$data" --print-stamp)
if [ ! -f "$data/stamp" ] || [ "$(cat "$data/stamp")" != "$stamp" ]; then
  echo "scaleout.sh: generating chain3 N=$n" >&2
  python3 "$bench_dir/gen.py" --workload chain3 --n "$n" --seed 1 --out "$data"
fi

work=$(mktemp -d)
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# seconds COMMAND...: runs it, prints its wall time in seconds.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.1f", $2 - $1}'
}

echo "scaleout.sh: starting $workers Dask workers and PostgreSQL" >&2
start_dask "$workers" "$threads"
start_postgres

natjoin_time=$(seconds "$natjoin" -q "$data/input.txt" "$work/natjoin.txt")
export_time=$(seconds "$natjoin" -q --export "$work/export" "$data/input.txt")
dask_time=$(cd "$work/export" && seconds "$servers_python" run-dask.py --scheduler "$dask_scheduler")
mv "$work/export/result.csv" "$work/dask.csv"
postgres_time=$(cd "$work/export" &&
  seconds psql -X -q -v ON_ERROR_STOP=1 -f run-postgres.sql)
mv "$work/export/result.csv" "$work/postgres.csv"

# The answer: each result.csv, read as CSV, holds natjoin's result line for
# line (its header's names, then its rows in order).
rows=$("$servers_python" - "$work/natjoin.txt" "$work/dask.csv" "$work/postgres.csv" <<'PYTHON'
import csv, sys
with open(sys.argv[1], "rb") as f:
    lines = f.read().split(b"\n")
# The result is the last relation: its header, its rows, an empty line.
start = max(at for at, line in enumerate(lines) if line.startswith(b"result("))
expected = lines[start + 1:-2]
for path in sys.argv[2:]:
    with open(path, encoding="latin-1", newline="") as f:
        got = [",".join(row).encode("latin-1") for row in csv.reader(f)]
    if got[1:] != expected:
        sys.exit(f"{path}: {len(got) - 1} rows, natjoin {len(expected)}, not the same")
print(len(expected))
PYTHON
) || die "an engine's result differs from natjoin's"

echo "chain3, N = $n: $rows result rows, the same in the same order on every engine"
echo
echo "| step | wall time |"
echo "|---|---|"
echo "| natjoin | ${natjoin_time} s |"
echo "| natjoin --export (CSV files and scripts) | ${export_time} s |"
echo "| run-dask.py, $workers workers of $threads thread(s) | ${dask_time} s |"
echo "| run-postgres.sql | ${postgres_time} s |"
