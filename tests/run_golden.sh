#!/usr/bin/env bash
# Runs one golden case: natjoin CASE.in OUT must exit 0 with nothing on stderr
# and leave OUT holding exactly the bytes of CASE.out, on one thread, on four,
# and with every relation and join spilled to temporary files in blocks of
# two rows (which must leave no temporary file behind). A case whose name
# starts with explain_ runs natjoin --explain CASE.in instead, and CASE.out is
# what it prints (spilled, less what it says about the bytes it spilled).
# Usage: run_golden.sh NATJOIN CASE   (CASE is the path without .in/.out)
set -u
natjoin=$1
case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

for mode in "one thread" "four threads" "spilled"; do
  options=(--threads 1)
  block_rows=
  case $mode in
  "four threads") options=(--threads 4) ;;
  spilled) options=(--memory-limit 2M --temp-dir "$work/tmp"); block_rows=2 ;;
  esac
  case $(basename "$case") in
  explain_*)
    NATJOIN_SPILL_BLOCK_ROWS=$block_rows "$natjoin" "${options[@]}" --explain "$case.in" </dev/null 2>"$work/err" |
      sed -E 's/; spills [0-9]+ bytes? to disk//' >"$work/out"
    status=${PIPESTATUS[0]}
    ;;
  *)
    NATJOIN_SPILL_BLOCK_ROWS=$block_rows "$natjoin" "${options[@]}" "$case.in" "$work/out" </dev/null 2>"$work/err"
    status=$?
    ;;
  esac
  if [ "$status" -ne 0 ]; then
    echo "$mode: exit status $status, expected 0; stderr:"; cat "$work/err"; exit 1
  fi
  if [ -s "$work/err" ]; then
    echo "$mode: unexpected stderr:"; cat "$work/err"; exit 1
  fi
  if ! cmp -s "$case.out" "$work/out"; then
    echo "$mode: output differs from $case.out (expected, then actual, with line ends shown):"
    diff <(cat -A "$case.out") <(cat -A "$work/out")
    exit 1
  fi
  if [ -n "$(ls -A "$work/tmp")" ]; then
    echo "$mode: temporary files left behind:"; ls -lA "$work/tmp"; exit 1
  fi
done
