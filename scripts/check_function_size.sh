#!/usr/bin/env bash
# Fails on a function of src/ over 80 lines (.clang-tidy), the unit tests
# aside, with clang-tidy over the compile commands of a configured build:
#   bash scripts/check_function_size.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/install_missing.sh clang-tidy
cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
# The host's half only: the other does not compile here.
found=$(git ls-files 'src/*.cc' | grep -v '_test\.cc$\|_windows\.cc$' |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>&1 | grep -E 'error:|note: [0-9]+ lines' || true)
if [ -n "$found" ]; then
  echo "$found"
  echo "functions over 80 lines: split them"
  exit 1
fi
echo "no function over 80 lines"
