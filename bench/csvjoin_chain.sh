#!/usr/bin/env bash
# Joins CSV files left to right with csvkit's csvjoin, one csvjoin a step, and writes the
# result's columns in a given order as CSV without a header (bench/csv.sh runs it).
#
#   bash bench/csvjoin_chain.sh COLUMNS FIRST KEY FILE [KEY FILE]...
#
# The first step joins FIRST with the first FILE on KEY; every further step reads the step
# before from a pipe and joins it with its FILE on its KEY, one column (csvjoin's -c names
# one column of each file). csvjoin runs with every value text (-I, --blanks: no types
# inferred and no value read as null, so that values are compared and written as the files
# hold them) and without sniffing the dialect (-y 0: the files are comma-separated). csvcut
# puts the columns in the order COLUMNS (comma-separated) gives; its header line is dropped.
set -euo pipefail

if [ $# -lt 4 ] || [ $(($# % 2)) -ne 0 ]; then
  echo "usage: bash bench/csvjoin_chain.sh COLUMNS FIRST KEY FILE [KEY FILE]..." >&2
  exit 2
fi
columns=$1 first=$2 key=$3 file=$4
shift 4

join_step() { csvjoin -I --blanks -y 0 -c "$1" "$2" "$3"; }

# step [KEY FILE]...: joins standard input with each FILE in turn, then orders the columns.
step() {
  if [ $# -eq 0 ]; then
    csvcut -c "$columns" | tail -n +2
  else
    local key=$1 file=$2
    shift 2
    join_step "$key" - "$file" | step "$@"
  fi
}

join_step "$key" "$first" "$file" | step "$@"
