# Servers on 127.0.0.1 for the checks and the benchmark that run the export on
# engines (sourced, not run): a Dask scheduler with workers, and a PostgreSQL
# server, each a process of its own in the caller's temporary directory $work,
# with its process id kept in servers_pids; stop_servers ends them one by one,
# the newest first. Each start fails with a message and the last lines of the
# servers' logs.
#
# PostgreSQL's data directory is made by an unprivileged user when this runs
# as root (PostgreSQL refuses to run as root), with a SQL_ASCII database so that
# bytes that are not UTF-8 load; it takes connections on 127.0.0.1 only, with
# trust authentication, for as long as the caller runs. Dask runs on Debian's
# /usr/bin/python3, the interpreter its packages are for.

servers_python=/usr/bin/python3
servers_pids=()

stop_servers() {
  local at pid
  for ((at = ${#servers_pids[@]} - 1; at >= 0; at--)); do
    pid=${servers_pids[at]}
    # SIGINT: a graceful end for Dask, a fast shutdown for PostgreSQL.
    kill -INT "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  servers_pids=()
}

servers_fail() {
  local log
  echo "servers: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# start_dask WORKERS THREADS: sets dask_scheduler to the scheduler's address,
# on a port it chose itself, once every worker has registered.
start_dask() {
  local scheduler_file=$work/scheduler.json worker
  "$servers_python" -m dask scheduler --host 127.0.0.1 --port 0 --no-dashboard \
    --scheduler-file "$scheduler_file" </dev/null >"$work/scheduler.log" 2>&1 &
  servers_pids+=($!)
  for _ in $(seq 300); do [ -s "$scheduler_file" ] && break; sleep 0.1; done
  [ -s "$scheduler_file" ] || servers_fail "the Dask scheduler did not start"
  for worker in $(seq "$1"); do
    mkdir -p "$work/worker-$worker"
    "$servers_python" -m dask worker --scheduler-file "$scheduler_file" --no-nanny \
      --nthreads "$2" --no-dashboard --local-directory "$work/worker-$worker" \
      </dev/null >"$work/worker-$worker.log" 2>&1 &
    servers_pids+=($!)
  done
  dask_scheduler=$("$servers_python" -c '
import json, sys
from distributed import Client
address = json.load(open(sys.argv[1]))["address"]
with Client(address, timeout=60) as client:
    client.wait_for_workers(int(sys.argv[2]), timeout=120)
print(address)' "$scheduler_file" "$1") || servers_fail "the Dask workers did not register"
}

# start_postgres: exports PGHOST, PGPORT, PGUSER and PGDATABASE for psql.
start_postgres() {
  local bin as_server=() port pid=
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  mkdir "$work/pg"
  if [ "$(id -u)" -eq 0 ]; then
    as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    # The server goes through the caller's directory to its own.
    chmod 711 "$work"
    chown nobody:nogroup "$work/pg"
  fi
  "${as_server[@]}" "$bin/initdb" -D "$work/pg/data" -U postgres -E SQL_ASCII --locale=C \
    --auth=trust --no-sync </dev/null >"$work/initdb.log" 2>&1 || servers_fail "initdb failed"
  # A port free a moment ago may be taken before the server binds it: a few
  # tries.
  for _ in 1 2 3; do
    port=$("$servers_python" -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
    "${as_server[@]}" "$bin/postgres" -D "$work/pg/data" -p "$port" -k "$work/pg" \
      -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off \
      -c full_page_writes=off </dev/null >"$work/postgres.log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
      "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"; then
      servers_pids+=("$pid")
      export PGHOST=127.0.0.1 PGPORT=$port PGUSER=postgres PGDATABASE=postgres
      return 0
    fi
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  servers_fail "the PostgreSQL server did not start"
}
