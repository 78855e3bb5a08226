#!/usr/bin/env bash
# Large inputs through the real binary. Each case must end with exit status 0,
# nothing on stderr and the right number of rows in "result"; the script
# prints each case's sizes, time and peak memory (/usr/bin/time -f %M) so
# that growth out of proportion shows: nothing may grow faster than the input
# plus the output.
#
#   bash tests/stress.sh [NATJOIN]           the full sizes (a few minutes, about
#                                            6 GiB of disk and 1.3 GiB of memory)
#   bash tests/stress.sh --short [NATJOIN]   smaller sizes of the same cases, for CI
#
# NATJOIN defaults to build/natjoin. The inputs are generated under $TMPDIR
# (default /tmp) and removed case by case.
set -u
short=false
if [ "${1:-}" = --short ]; then
  short=true
  shift
fi
natjoin=${1:-$(dirname "$0")/../build/natjoin}
[ -x "$natjoin" ] || { echo "stress: no natjoin at $natjoin (build it first)" >&2; exit 2; }
natjoin=$(realpath "$natjoin")

bash "$(dirname "$0")/../scripts/install_missing.sh" time

work=$(mktemp -d "${TMPDIR:-/tmp}/natjoin-stress.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# size FULL SHORT: the figure for the form being run.
size() { if $short; then echo "$2"; else echo "$1"; fi; }

mib() { awk -v bytes="$1" 'BEGIN { printf "%.1f", bytes / 1048576 }'; }

failures=0
printf '%-44s %10s %10s %11s %8s %9s\n' case 'input MiB' 'output MiB' 'result rows' seconds 'peak MiB'

# run_case NAME EXPECTED_ROWS: runs natjoin on ./input and checks the run and
# the row count of "result", the last relation of the output: the lines after
# its header, less the empty line that ends it.
run_case() {
  local name=$1 expected_rows=$2
  # -q: several cases are odd on purpose (a header without ")", a name
  # repeated), and the warning that says so is tested elsewhere.
  /usr/bin/time -f '%e %M' -o time "$natjoin" -q input output </dev/null >stdout 2>stderr
  local status=$?
  local seconds peak_kib
  read -r seconds peak_kib < <(tail -n 1 time)
  local rows=-
  if [ "$status" -eq 0 ] && [ ! -s stderr ]; then
    local total header
    total=$(wc -l <output)
    header=$(grep -a -n '^result(' output | tail -n 1 | cut -d: -f1)
    [ -n "$header" ] && [ -z "$(tail -c 2 output | tr -d '\n')" ] && rows=$((total - header - 1))
  fi
  printf '%-44s %10s %10s %11s %8s %9s\n' "$name" "$(mib "$(wc -c <input)")" \
    "$(mib "$(wc -c <output 2>/dev/null || echo 0)")" "$rows" "$seconds" "$(mib $((peak_kib * 1024)))"
  if [ "$status" -ne 0 ] || [ -s stderr ]; then
    echo "FAIL $name: exit status $status; stderr: $(head -c 300 stderr)"
    failures=$((failures + 1))
  elif [ "$rows" != "$expected_rows" ]; then
    echo "FAIL $name: \"result\" has $rows rows, expected $expected_rows"
    failures=$((failures + 1))
  fi
  rm -f input output
}

# A 1 GiB input: two relations of 100-byte rows joined on a unique key.
rows=$(size 5368709 640000)
awk -v rows="$rows" 'BEGIN {
  payload = sprintf("%90s", ""); gsub(/ /, "v", payload)
  printf "R,S\n\nR(k int, v char)\n"
  for (row = 1; row <= rows; ++row) printf "%09d,%s\n", row, payload
  gsub(/v/, "w", payload)
  printf "\nS(k int, w char)\n"
  for (row = 1; row <= rows; ++row) printf "%09d,%s\n", row, payload
  printf "\n"
}' >input
run_case "input of $(mib $((rows * 200))) MiB, unique key" "$rows"

# One line of 256 MiB: a row of two values of 128 MiB each.
half=$(size 134217728 33554432)
{
  printf 'R\n\nR(a char, b char)\n'
  head -c "$half" /dev/zero | tr '\0' x
  printf ','
  head -c "$half" /dev/zero | tr '\0' y
  printf '\n\n'
} >input
run_case "one line of $(mib $((half * 2 + 1))) MiB" 1

# A header with 100,000 attributes, on both sides of a join on all of them:
# R holds the rows of 1s and 2s, S two rows of 1s and one of 2s.
attributes=100000
awk -v attributes="$attributes" '
function header(name,    index_) {
  printf "%s(", name
  for (index_ = 1; index_ <= attributes; ++index_) printf "%sa%06d int", (index_ > 1 ? ", " : ""), index_
  printf ")\n"
}
function row(value,    index_) {
  for (index_ = 1; index_ <= attributes; ++index_) printf "%s%s", (index_ > 1 ? "," : ""), value
  printf "\n"
}
BEGIN {
  printf "R,S\n\n"
  header("R"); row(1); row(2); printf "\n"
  header("S"); row(1); row(1); row(2); printf "\n"
}' >input
run_case "header of $attributes attributes" 3

# The same length of header cut short: no ")" ends it.
attributes=$(size 100000 20000)
awk -v attributes="$attributes" 'BEGIN {
  printf "R\n\nR("
  for (index_ = 1; index_ <= attributes; ++index_) printf "%sa%06d int", (index_ > 1 ? ", " : ""), index_
  printf "\n"
  for (index_ = 1; index_ <= attributes; ++index_) printf "%s7", (index_ > 1 ? "," : "")
  printf "\n\n"
}' >input
run_case "header of $attributes attributes without \")\"" 1

# A command line with 10 million "," and three relations: the rest are
# missing. R(a) with S(a, b) gives (1, x), (2, y), (2, z); with T(b, c) the
# rows (2, y, 1), (2, z, 2), (2, z, 3).
commas=10000000
{
  head -c "$commas" /dev/zero | tr '\0' ,
  printf '\n\nR(a int)\n1\n2\n3\n\nS(a int, b char)\n1,x\n2,y\n2,z\n\nT(b char, c int)\ny,1\nz,2\nz,3\n\n'
} >input
run_case "command line of $commas \",\", 3 relations" 3

# A relation joined with itself on a unique key.
rows=$(size 10000000 2000000)
awk -v rows="$rows" 'BEGIN { printf "R(k int, v char)\n"; for (row = 1; row <= rows; ++row) printf "%d,v%d\n", row, row }' >relation
{ printf 'R,R\n\n'; cat relation; printf '\n'; cat relation; printf '\n'; } >input
rm relation
run_case "$rows rows joined with themselves" "$rows"

# One key held by as many rows on both sides: the result is their product.
duplicates=$(size 10000 3000)
awk -v duplicates="$duplicates" 'BEGIN {
  printf "R,S\n\nR(a int, k int)\n"
  for (row = 1; row <= duplicates; ++row) printf "%d,1\n", row
  printf "\nS(b int, k int)\n"
  for (row = 1; row <= duplicates; ++row) printf "%d,1\n", row
  printf "\n"
}' >input
run_case "a key with $duplicates duplicates on both sides" $((duplicates * duplicates))

# A header repeating one name in items without a blank, so that each item's
# type text runs to the end of the line: only the last item counts.
repeats=$(size 800000 200000)
{
  printf 'R\n\nR('
  awk -v repeats="$repeats" 'BEGIN { for (item = 1; item <= repeats; ++item) printf "a, " }'
  printf ')\n1\n\n'
} >input
run_case "header repeating one name $repeats times" 1

# A fold of many one-row relations, each adding one attribute.
relations=$(size 20000 5000)
awk -v relations="$relations" 'BEGIN {
  for (relation = 1; relation <= relations; ++relation) printf "%sR", (relation > 1 ? "," : "")
  printf "\n\n"
  for (relation = 1; relation <= relations; ++relation) printf "R%d(a%06d c)\n%d\n\n", relation, relation, relation
}' >input
run_case "fold of $relations one-row relations" 1

if [ "$failures" -gt 0 ]; then
  echo "stress: $failures cases failed"
  exit 1
fi
echo "stress: every case gave the right row count"
