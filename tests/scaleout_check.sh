#!/usr/bin/env bash
# --export on engines that are servers: a Dask scheduler with two workers and
# a PostgreSQL server, each a process of its own on 127.0.0.1, started here
# (scripts/servers.sh) and stopped by process id, whatever way the check ends.
#
#   bash tests/scaleout_check.sh NATJOIN
#
# Every golden case and 100 generated inputs go through run-dask.py (at Dask's
# block size, and at 16 bytes so that every file splits into partitions and
# merges shuffle) and through run-postgres.sql, with the two long folds through
# PostgreSQL; each result.csv must be natjoin's result in natjoin's order
# (tests/export_check.py). Installs what is missing from Debian's packages.
set -euo pipefail
natjoin=${1:?usage: scaleout_check.sh NATJOIN}
cd "$(dirname "$0")/.."
bash scripts/install_missing.sh python3-dask python3-distributed python3-pandas postgresql
# shellcheck source=scripts/servers.sh
source scripts/servers.sh

work=$(mktemp -d)
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
start_dask 2 2
start_postgres

"$servers_python" tests/export_check.py "$natjoin" tests/golden/*.in --generated 100 \
  --engines postgres,dask --long-folds postgres --dask-scheduler "$dask_scheduler" \
  --dask-blocksizes default,16 --jobs 4
