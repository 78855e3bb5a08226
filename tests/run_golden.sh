#!/usr/bin/env bash
# Runs one golden case: natjoin CASE.in OUT must exit 0 with nothing on stderr
# and leave OUT holding exactly the bytes of CASE.out, on one thread, on four,
# and with every relation and join spilled to temporary files in blocks of
# two rows (which must leave no temporary file behind). The lines natjoin
# --check CASE.in lists are those tests/golden/check_findings.txt gives for
# the case (none when it is not named there), and a run says how many in one
# warning on stderr; with -q it says nothing. A case whose name
# starts with explain_ runs natjoin --explain CASE.in instead, and CASE.out is
# what it prints (spilled, less what it says about the bytes it spilled).
# Usage: run_golden.sh NATJOIN CASE   (CASE is the path without .in/.out)
set -u
natjoin=$1
case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

name=$(basename "$case")
entries=$(awk -v name="$name" '$1 == name { $1 = ""; print substr($0, 2) }' \
  "$(dirname "$case")/check_findings.txt")
# An entry N* is a step that pairs every row with every row (on N, the
# header of its relation), which a run states in full on a line of its own
# (the first three; any after them are counted as the other lines are) and
# does not count; a line with other findings as well is named twice.
findings=$(for entry in $entries; do echo "${entry%\*}"; done | uniq | tr '\n' ' ' | sed 's/ $//')
stated=$(for entry in $entries; do echo "$entry"; done | grep '\*$' | head -n 3 | tr '\n' ' ')
count=0
for line in $findings; do
  case " $stated " in *" $line* "*) case " $entries " in *" $line "*) ;; *) continue ;; esac ;; esac
  count=$((count + 1))
done
"$natjoin" --check "$case.in" </dev/null >"$work/check" 2>"$work/err"
status=$?
listed=$(sed -E 's/^.*\.in:([0-9]+): .*$/\1/' "$work/check" | tr '\n' ' ' | sed 's/ $//')
if [ "$status" -ne $(( $(echo $findings | wc -w) > 0)) ] || [ "$listed" != "$findings" ] || [ -s "$work/err" ]; then
  echo "--check: exit status $status, lines '$listed', expected '$findings'; it printed:"
  cat "$work/check" "$work/err"; exit 1
fi
# The products' lines come first, as --check words them.
# --check joins nothing, so it may not know a product's rows where the run
# does: the rows are left out of the comparison (tests/cli_test.sh checks
# them).
rows_left_out() { sed -E 's/(no attribute.*: their product has ).*$/\1.../' "$@"; }
warning=$(grep -o "'[^;]* shares* no attribute[^;]*" "$work/check" | sed 's/^/natjoin: warning: /' |
  rows_left_out | head -n 3)
[ "$(echo "$warning" | grep -c .)" -eq "$(echo $stated | wc -w)" ] || {
  echo "--check lists products other than those named: $(cat "$work/check")"; exit 1
}
new_line=$'\n'
[ -n "$warning" ] && [ "$count" -gt 0 ] && warning+=$new_line
if [ "$count" -eq 1 ]; then
  warning+="natjoin: warning: 1 line of '$case.in' looks like a mistake; 'natjoin --check $case.in' lists it"
elif [ "$count" -gt 1 ]; then
  warning+="natjoin: warning: $count lines of '$case.in' look like mistakes; 'natjoin --check $case.in' lists them"
fi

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
    # The warning is the one line on stderr, and -q drops it.
    if [ "$status" -eq 0 ] && [ -n "$warning" ]; then
      if [ "$(rows_left_out "$work/err")" != "$warning" ]; then
        echo "$mode: stderr was '$(cat "$work/err")', expected '$warning'"; exit 1
      fi
      NATJOIN_SPILL_BLOCK_ROWS=$block_rows "$natjoin" -q "${options[@]}" "$case.in" "$work/quiet" </dev/null 2>"$work/err"
      cmp -s "$work/out" "$work/quiet" || { echo "$mode: -q changed the output"; exit 1; }
    fi
    ;;
  esac
  if [ "$status" -ne 0 ]; then
    echo "$mode: exit status $status, expected 0; stderr:"; cat "$work/err"; exit 1
  fi
  if [ -s "$work/err" ]; then
    echo "$mode: unexpected stderr (expected '${warning}'):"; cat "$work/err"; exit 1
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
