#!/usr/bin/env bash
# Runs one golden case: natjoin CASE.in OUT must exit 0 with nothing on stderr
# and leave OUT holding exactly the bytes of CASE.out, on one thread and on
# four. A case whose name starts with explain_ runs natjoin --explain CASE.in
# instead, and CASE.out is what it prints.
# Usage: run_golden.sh NATJOIN CASE   (CASE is the path without .in/.out)
set -u
natjoin=$1
case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for threads in 1 4; do
  case $(basename "$case") in
  explain_*) "$natjoin" --threads "$threads" --explain "$case.in" </dev/null >"$work/out" 2>"$work/err" ;;
  *) "$natjoin" --threads "$threads" "$case.in" "$work/out" </dev/null 2>"$work/err" ;;
  esac
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "--threads $threads: exit status $status, expected 0; stderr:"; cat "$work/err"; exit 1
  fi
  if [ -s "$work/err" ]; then
    echo "--threads $threads: unexpected stderr:"; cat "$work/err"; exit 1
  fi
  if ! cmp -s "$case.out" "$work/out"; then
    echo "--threads $threads: output differs from $case.out (expected, then actual, with line ends shown):"
    diff <(cat -A "$case.out") <(cat -A "$work/out")
    exit 1
  fi
done
