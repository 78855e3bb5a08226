#!/usr/bin/env bash
# Installs what the benchmark needs, and only what is missing (safe to run again).
#
#   bash bench/setup.sh [--tools] [LIST]
#
# LIST is comma-separated from natjoin, sqlite, duckdb, pandas, miller, coreutils and
# plot (the matplotlib picture); the default is all of them. GNU time and Python 3
# (for gen.py) come with every list.
set -euo pipefail
cd "$(dirname "$0")"

tools="natjoin,sqlite,duckdb,pandas,miller,coreutils,plot"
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
    duckdb) packages+=(nodejs npm); npm_needed=true ;;
    pandas) packages+=(python3-pandas) ;;
    miller) packages+=(miller) ;;
    coreutils) packages+=(coreutils) ;;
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
  # node_modules is kept when it already holds the locked version.
  locked=$(node -p "require('./package-lock.json').packages['node_modules/@duckdb/node-api'].version")
  installed=$(node -p "require('./node_modules/@duckdb/node-api/package.json').version" 2>/dev/null || true)
  if [ "$locked" != "$installed" ]; then
    npm ci --no-audit --no-fund
  fi
fi
echo "setup.sh: ready for $tools"
