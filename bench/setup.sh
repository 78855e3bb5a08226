#!/usr/bin/env bash
# Installs what the benchmark needs, and only what is missing (safe to run again).
#
#   bash bench/setup.sh [--tools] [LIST]
#
# LIST is comma-separated from natjoin, sqlite, duckdb, polars, pandas, miller, coreutils,
# csvjoin (csvkit, for bench/csv.sh) and plot (the matplotlib picture); the default is all
# of them. GNU time and Python 3 (for gen.py) come with every list. DuckDB and Polars come
# from npm, at the versions bench/package-lock.json holds.
set -euo pipefail
cd "$(dirname "$0")"

tools="natjoin,sqlite,duckdb,polars,pandas,miller,coreutils,csvjoin,plot"
case "${1:-}" in
  --tools) tools="${2:?--tools needs a list}" ;;
  --tools=*) tools="${1#--tools=}" ;;
  "") ;;
  *) tools="$1" ;;
esac

packages=(time python3)
npm_needed=false
IFS=, read -r -a wanted <<<"$tools"
for tool in "${wanted[@]}"; do
  case "$tool" in
    natjoin) packages+=(cmake g++ make) ;;
    sqlite) packages+=(sqlite3) ;;
    duckdb|polars) packages+=(nodejs npm); npm_needed=true ;;
    pandas) packages+=(python3-pandas) ;;
    miller) packages+=(miller) ;;
    coreutils) packages+=(coreutils) ;;
    csvjoin) packages+=(csvkit) ;;
    plot) packages+=(python3-matplotlib) ;;
    *) echo "setup.sh: unknown tool '$tool'" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
# A node that came another way than Debian's package counts as present.
if $npm_needed && command -v node >/dev/null && command -v npm >/dev/null; then
  kept=()
  for package in "${missing[@]}"; do
    [ "$package" = nodejs ] || [ "$package" = npm ] || kept+=("$package")
  done
  missing=("${kept[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "setup.sh: installing ${missing[*]}"
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if $npm_needed; then
  # node_modules is kept when it already holds the locked version of every package the
  # benchmark names (DuckDB's API, Polars and Polars' native binding for linux-x64-gnu).
  stale=$(node -e "
    const fs = require('fs');
    const lock = require('./package-lock.json');
    for (const name of Object.keys(lock.packages[''].dependencies)) {
      const locked = lock.packages['node_modules/' + name].version;
      let installed = '';
      try { installed = JSON.parse(fs.readFileSync('node_modules/' + name + '/package.json', 'utf8')).version; } catch {}
      if (installed !== locked) console.log(name + ' ' + locked + (installed ? ' (have ' + installed + ')' : ' (missing)'));
    }")
  if [ -n "$stale" ]; then
    echo "setup.sh: npm ci, for ${stale//$'\n'/; }"
    # Polars' binding declares node >= 22 but runs on Debian's node 20; npm only warns
    # about that unless engine-strict is set, so it is unset here.
    npm ci --no-audit --no-fund --engine-strict=false
  fi
fi
echo "setup.sh: ready for $tools"
