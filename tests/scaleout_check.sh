#!/usr/bin/env bash
# --export on engines that are servers: a Dask scheduler with two workers and
# a PostgreSQL server, each a process of its own on 127.0.0.1, started here
# and stopped here by process id, whatever way the check ends.
#
#   bash tests/scaleout_check.sh NATJOIN
#
# Every golden case and 100 generated inputs go through run-dask.py (at Dask's
# block size, and at 16 bytes so that every file splits into partitions and
# merges shuffle) and through run-postgres.sql, with the two long folds through
# PostgreSQL; each result.csv must be natjoin's result in natjoin's order
# (tests/export_check.py).
#
# Installs what is missing from Debian's packages (python3-dask,
# python3-distributed, python3-pandas, postgresql). Dask runs on Debian's
# /usr/bin/python3, the interpreter its packages are for. PostgreSQL's data
# directory is made in a temporary directory, by an unprivileged user when
# this runs as root (PostgreSQL refuses to run as root), with a SQL_ASCII
# database so that bytes that are not UTF-8 load; it takes connections on
# 127.0.0.1 only, with trust authentication, for the length of the check.
set -euo pipefail
natjoin=${1:?usage: scaleout_check.sh NATJOIN}
cd "$(dirname "$0")/.."
bash scripts/install_missing.sh python3-dask python3-distributed python3-pandas postgresql

python=/usr/bin/python3
postgres_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
work=$(mktemp -d)
# The unprivileged server goes through this directory to its own.
chmod 711 "$work"
pids=()
cleanup() {
  local pid
  # The newest first: the workers before their scheduler.
  for ((at = ${#pids[@]} - 1; at >= 0; at--)); do
    pid=${pids[at]}
    kill -INT "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "scaleout_check.sh: $*" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- Dask: the scheduler writes its address, on a port it chose, to a file
# the workers and the check read.
scheduler_file=$work/scheduler.json
"$python" -m dask scheduler --host 127.0.0.1 --port 0 --no-dashboard \
  --scheduler-file "$scheduler_file" </dev/null >"$work/scheduler.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -s "$scheduler_file" ] && break; sleep 0.1; done
[ -s "$scheduler_file" ] || fail "the Dask scheduler did not start"
for worker in 1 2; do
  mkdir "$work/worker-$worker"
  "$python" -m dask worker --scheduler-file "$scheduler_file" --no-nanny --nthreads 2 \
    --no-dashboard --local-directory "$work/worker-$worker" \
    </dev/null >"$work/worker-$worker.log" 2>&1 &
  pids+=($!)
done
scheduler=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' \
  "$scheduler_file")

# --- PostgreSQL
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  mkdir "$work/pg"
  chown nobody:nogroup "$work/pg"
else
  mkdir "$work/pg"
fi
"${as_server[@]}" "$postgres_bin/initdb" -D "$work/pg/data" -U postgres -E SQL_ASCII --locale=C \
  --auth=trust --no-sync </dev/null >"$work/initdb.log" 2>&1 || fail "initdb failed"
# A port free a moment ago may be taken before the server binds it: a few
# tries.
for _ in 1 2 3; do
  port=$(free_port)
  "${as_server[@]}" "$postgres_bin/postgres" -D "$work/pg/data" -p "$port" -k "$work/pg" \
    -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off \
    -c full_page_writes=off </dev/null >"$work/postgres.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    "$postgres_bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    pids+=("$pid")
    break
  fi
  wait "$pid" 2>/dev/null || true
  pid=
done
[ -n "$pid" ] || fail "the PostgreSQL server did not start"
"$postgres_bin/pg_isready" -q -h 127.0.0.1 -p "$port" || fail "the PostgreSQL server does not answer"
export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres

"$python" tests/export_check.py "$natjoin" tests/golden/*.in --generated 100 \
  --engines postgres,dask --long-folds postgres --dask-scheduler "$scheduler" \
  --dask-workers 2 --dask-blocksizes default,16 --jobs 4
