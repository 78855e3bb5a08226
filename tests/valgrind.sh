#!/usr/bin/env bash
# valgrind's memcheck over the golden suite: every tests/golden/NAME.in runs
# through the binary under memcheck and must give NAME.out with no memory
# error and no leak; so must the failure paths (missing input, a full disk,
# the same file twice, a value not taken, the output on standard output)
# with their exit statuses, and the
# unit tests when their binary is given.
#
#   bash tests/valgrind.sh [NATJOIN [UNIT_TEST_BINARY]]
#
# Without arguments: build/natjoin, and build/natjoin_tests when it is there.
# Use a build without sanitizers (valgrind cannot run them); a Release build
# works, one with -g gives line numbers in the reports.
set -u
top=$(dirname "$0")/..
if [ $# -eq 0 ]; then
  set -- "$top/build/natjoin"
  [ ! -x "$top/build/natjoin_tests" ] || set -- "$1" "$top/build/natjoin_tests"
fi
[ -x "$1" ] || { echo "valgrind: no natjoin at $1 (build it first)" >&2; exit 2; }
natjoin=$(realpath "$1")
unit_tests=${2:+$(realpath "$2")}
cd "$top" || exit 1

bash scripts/install_missing.sh valgrind

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A status memcheck alone gives, so that a memory error never passes for a
# failure the tool reports itself (1) or a usage error (2).
memcheck_status=99
# --max-threads: the unit tests run a join on 1,024 threads (valgrind's
# default is 500).
memcheck=(valgrind --tool=memcheck --quiet --error-exitcode=$memcheck_status
          --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes
          --max-threads=1100)

# natjoin under memcheck, as a command of its own: the golden cases run
# through tests/run_golden.sh with it, the way CTest runs them with natjoin.
under_memcheck_command=$work/natjoin-under-memcheck
printf '#!/bin/sh\nexec %s --log-file=%q "%s" "$@"\n' "${memcheck[*]}" "$work/memcheck.%p.log" "$natjoin" \
  >"$under_memcheck_command"
chmod +x "$under_memcheck_command"

failures=0
checked=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
# Prints what memcheck reported since the last call, and forgets it.
memcheck_reports() {
  local log
  for log in "$work"/memcheck.*.log; do
    [ -e "$log" ] || continue
    [ ! -s "$log" ] || cat "$log"
    rm -f "$log"
  done
}

# under_memcheck NAME EXPECTED_STATUS ARGUMENTS...: runs natjoin under
# memcheck and checks its exit status.
under_memcheck() {
  local name=$1 expected=$2
  shift 2
  checked=$((checked + 1))
  "$under_memcheck_command" "$@" </dev/null >"$work/stdout" 2>"$work/stderr"
  local status=$?
  if [ "$status" -ne "$expected" ]; then
    fail "$name: exit status $status, expected $expected; stderr: $(head -c 300 "$work/stderr")"
  fi
  memcheck_reports
}

for input in tests/golden/*.in; do
  case=$(basename "$input" .in)
  checked=$((checked + 1))
  if ! bash tests/run_golden.sh "$under_memcheck_command" "tests/golden/$case" >"$work/report" 2>&1; then
    fail "golden.$case (exit status $memcheck_status is memcheck's):"
    cat "$work/report"
  fi
  memcheck_reports
done

# The failure paths unwind from deep inside the run: nothing may leak there.
printf 'R,S\n\nR(a int)\n1\n\nS(a int, b char)\n1,x\n\n' >"$work/small.in"
under_memcheck missing_input 1 "$work/absent" "$work/missing.out"
under_memcheck same_file 1 "$work/small.in" "$work/small.in"
under_memcheck usage 2 "$work/small.in" --threads 0
under_memcheck standard_output 0 "$work/small.in"
if [ -w /dev/full ]; then
  under_memcheck full_disk 1 "$work/small.in" /dev/full
fi

if [ -n "$unit_tests" ]; then
  checked=$((checked + 1))
  # The budget's random folds and thread counts (hundreds of whole runs, up
  # to 1,024 threads) run under the sanitizers; here they would take hours.
  "${memcheck[@]}" --log-file="$work/memcheck.unit.log" "$unit_tests" --gtest_brief=1 \
    --gtest_filter='-budget.*' >"$work/report" 2>&1 || { fail "unit tests:"; cat "$work/report"; }
  memcheck_reports
fi

if [ "$failures" -gt 0 ]; then
  echo "valgrind: $failures of $checked runs failed"
  exit 1
fi
echo "valgrind: $checked runs clean (no memory errors, no leaks)"
