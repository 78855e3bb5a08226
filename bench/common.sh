# shellcheck shell=bash disable=SC2004,SC2034,SC2154
# (Sourced: the variables these functions read and set are the caller's.)
# Shared by the benchmark scripts (sourced, not run): finding natjoin and the
# revision it was built from, sizes as natjoin's --memory-limit reads them, the
# median of a tool's runs, tests/peak_anon.py's report, numbers grouped by
# thousands, the cores a run is pinned to, a record's header, the common columns
# of each step of a left-to-right join of CSV files, and the Miller and csvkit
# commands of that join. Expects $root (the project) and, for find_natjoin and
# record_header, a die function.

# find_natjoin SCRIPT: sets natjoin to $NATJOIN (made absolute), or to
# build/natjoin, built as a Release build when missing; warns when the binary
# is not a Release build. SCRIPT names the caller in messages.
find_natjoin() {
  if [ -n "${NATJOIN:-}" ]; then
    natjoin=$NATJOIN
    case "$natjoin" in /*) ;; *) natjoin=$PWD/$natjoin ;; esac
    [ -x "$natjoin" ] || die "NATJOIN='$NATJOIN' is not an executable"
  else
    natjoin=$root/build/natjoin
    if [ ! -x "$natjoin" ]; then
      echo "$1: building $natjoin" >&2
      (cd "$root" && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DNATJOIN_TESTS=OFF >&2 \
        && cmake --build build -j 2 --target natjoin >&2)
    fi
  fi
  local cache
  cache=$(dirname "$natjoin")/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache"; then
    echo "$1: warning: $natjoin is not a Release build" >&2
  fi
}

# size_in_bytes SIZE: prints the bytes a size such as 512M gives (a number,
# then optionally K, M, G or T for powers of 1024); fails on anything else.
size_in_bytes() {
  [[ "$1" =~ ^([0-9]+)([KMGT]?)$ ]] || return 1
  local shift=0
  case "${BASH_REMATCH[2]}" in
    K) shift=10 ;;
    M) shift=20 ;;
    G) shift=30 ;;
    T) shift=40 ;;
  esac
  echo $((BASH_REMATCH[1] << shift))
}

# natjoin_revision: prints $NATJOIN_REVISION when set (a binary built
# elsewhere), else this checkout's short HEAD, noting uncommitted changes in
# src/.
natjoin_revision() {
  if [ -n "${NATJOIN_REVISION:-}" ]; then
    echo "$NATJOIN_REVISION"
    return 0
  fi
  local revision
  revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD -- src 2>/dev/null || revision="$revision with uncommitted changes in src/"
  echo "$revision"
}

# summarize TOOL: sets median[TOOL], minimum[TOOL] and maximum[TOOL] from the
# seconds in times[TOOL], one a line (associative arrays the caller declares).
# The median of an even count is the mean of the middle two.
summarize() {
  read -r "median[$1]" "minimum[$1]" "maximum[$1]" < <(printf '%s' "${times[$1]}" | sort -g | awk '
    { t[NR] = $1 }
    END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; print m, t[1], t[NR] }')
}

# report_field NAME FILE: the value of NAME in tests/peak_anon.py's report line
# (empty when it is not there).
report_field() { sed -n "s/.*\<$1=\([-0-9.]*\).*/\1/p" "$2"; }

# group NUMBER: the number with commas between thousands (1000000 -> 1,000,000).
group() { echo "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'; }

# first_cores COUNT: the first COUNT of the cores this process may run on, as
# taskset -c takes them (0-1 for 2 on a machine whose cores are 0 to 7: the
# list is cut from the allowed set, so a container given cores 4-7 gets 4-5);
# fails when fewer are allowed.
first_cores() {
  local list range low high
  local -a picked=() ranges=()
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  IFS=, read -r -a ranges <<<"$list"
  for range in "${ranges[@]}"; do
    low=${range%-*} high=${range#*-}
    while [ "$low" -le "$high" ] && [ ${#picked[@]} -lt "$1" ]; do
      picked+=("$low")
      low=$((low + 1))
    done
  done
  [ ${#picked[@]} -eq "$1" ] || return 1
  if [ "$1" -gt 1 ] && [ $((picked[$1 - 1] - picked[0] + 1)) -eq "$1" ]; then
    echo "${picked[0]}-${picked[$1 - 1]}"
  else
    (IFS=,; echo "${picked[*]}")
  fi
}

# record_header FILE HEADER: makes HEADER (tab-separated names) the first line
# of the record FILE: written when FILE is empty or missing, put in place of an
# older header that it extends (new columns go at the end, so the old lines are
# read with the new fields empty); any other header ends the script.
record_header() {
  local first
  if [ ! -s "$1" ]; then
    printf '%s\n' "$2" >"$1"
    return 0
  fi
  first=$(head -n 1 "$1")
  [ "$first" = "$2" ] && return 0
  case "$2" in
    "$first"$'\t'*) { printf '%s\n' "$2"; tail -n +2 "$1"; } >"$1.new" && mv "$1.new" "$1" ;;
    *) die "$1 has a header this script does not know" ;;
  esac
}

# csv_header FILE: the first line of FILE (a CSV file's header, written without quotes).
csv_header() { head -n 1 "$1"; }
index_of() {  # index_of NAME WORD... : 1-based position of NAME among the words
  local name=$1 position=0 word
  shift
  for word in "$@"; do
    position=$((position + 1))
    [ "$word" = "$name" ] && { echo "$position"; return 0; }
  done
  return 1
}

# join_steps: sets step_keys to the common columns of each step of the left-to-right join of
# the CSV files in csvs, comma-separated: step_keys[0] those of csvs[1] with csvs[0],
# step_keys[1] those of csvs[2] with the columns of both, and so on; fails when a step has
# no common column.
join_steps() {
  local -a seen=() names=() common=()
  local index name
  step_keys=()
  IFS=, read -r -a seen <<<"$(csv_header "${csvs[0]}")"
  for index in $(seq 1 $((${#csvs[@]} - 1))); do
    IFS=, read -r -a names <<<"$(csv_header "${csvs[$index]}")"
    common=()
    for name in "${names[@]}"; do index_of "$name" "${seen[@]}" >/dev/null && common+=("$name"); done
    [ ${#common[@]} -gt 0 ] || return 1
    step_keys+=("$(IFS=,; echo "${common[*]}")")
    seen+=("${names[@]}")
  done
  return 0
}

# miller_command: sets miller to the Miller command that joins the CSV files in csvs, left
# to right, and writes the columns of column_list (comma-separated) in that order, as CSV
# without a header; fails when a step has no common column (Miller's join needs a key).
# The first relation is held in memory (-f), the second streams through, and every further
# relation is another join in the chain.
miller_command() {
  join_steps || return 1
  local -a chain=(join -j "${step_keys[0]}" -f "${csvs[0]}" "then")
  local index
  for index in $(seq 2 $((${#csvs[@]} - 1))); do
    chain+=(join -j "${step_keys[$((index - 1))]}" -f "${csvs[$index]}" "then")
  done
  miller=(mlr --icsv --ocsv --headerless-csv-output "${chain[@]}" cut -o -f "$column_list" "${csvs[1]}")
  return 0
}

# csvjoin_command: sets csvjoin to the command that joins the CSV files in csvs, left to
# right, with csvkit's csvjoin (bench/csvjoin_chain.sh: one csvjoin a step, piped into the
# next) and writes the columns of column_list in that order, as CSV without a header. Fails,
# with the reason in csvjoin_skip, when a step has no common column or more than one:
# csvjoin joins on one column of each file.
csvjoin_command() {
  local index
  csvjoin_skip=
  if ! join_steps; then
    csvjoin_skip="a step has no common column"
    return 1
  fi
  csvjoin=(bash "$root/bench/csvjoin_chain.sh" "$column_list" "${csvs[0]}")
  for index in "${!step_keys[@]}"; do
    case "${step_keys[$index]}" in
      *,*) csvjoin_skip="it joins on one column of each file; step $((index + 1)) joins on ${step_keys[$index]}"
        return 1 ;;
    esac
    csvjoin+=("${step_keys[$index]}" "${csvs[$((index + 1))]}")
  done
  return 0
}

# workload_inputs SCRIPT: generates the inputs of $workload at $n with $seed
# (and gen.py --fast when $fast is true) into bench/work/, unless the stamp
# there says they are already made from the same generator and arguments. Sets
# work (the directory), input (input.txt), relations (in join order), columns
# (the result's attributes in name order), expected_header (the text form's
# result header), column_list (columns, comma-separated) and csvs (the CSV
# file of each relation, in join order). SCRIPT names the caller in messages.
workload_inputs() {
  work=$bench_dir/work/$workload-$n-seed$seed
  local -a gen=(python3 "$bench_dir/gen.py" --workload "$workload" --n "$n" --seed "$seed")
  if $fast; then
    work+=-fast
    gen+=(--fast)
  fi
  gen+=(--out "$work")
  local stamp relation
  stamp=$("${gen[@]}" --print-stamp)
  if [ ! -f "$work/stamp" ] || [ "$(cat "$work/stamp")" != "$stamp" ]; then
    echo "$1: generating $workload N=$n seed $seed$($fast && echo ' (--fast)')" >&2
    "${gen[@]}"
  fi
  input=$work/input.txt
  read -r -a relations <<<"$(sed -n 's/^relations //p' "$work/meta")"
  read -r -a columns <<<"$(sed -n 's/^columns //p' "$work/meta")"
  expected_header=$(sed -n 's/^header //p' "$work/meta")
  column_list=$(IFS=,; echo "${columns[*]}")
  csvs=()
  for relation in "${relations[@]}"; do csvs+=("$work/$relation.csv"); done
}

# run_once TOOL RUN: one timed run of the command tool_command TOOL sets
# (command, and command_stdout when the command writes its result to standard
# output; else that goes to $out/TOOL.stdout); adds its wall time (seconds) to
# times[TOOL] and keeps the largest peak RSS (KiB, /usr/bin/time's) in
# rss[TOOL]. A failed run prints its standard error and ends the script.
# Uses the caller's out, runs, workload, n and script (its name in messages).
run_once() {
  local tool=$1 run=$2 start end status kib
  command_stdout=$out/$tool.stdout
  tool_command "$tool"
  echo "$script: $workload N=$n $tool run $run/$runs" >&2
  start=$EPOCHREALTIME
  status=0
  /usr/bin/time -f %M -o "$out/$tool.rss" "${command[@]}" </dev/null >"$command_stdout" 2>"$out/$tool.stderr" || status=$?
  end=$EPOCHREALTIME
  if [ "$status" -ne 0 ]; then
    cat "$out/$tool.stderr" >&2
    die "$tool failed (exit status $status) on $workload N=$n"
  fi
  times[$tool]+="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f\n", e - s }')"$'\n'
  kib=$(tail -n 1 "$out/$tool.rss")
  [ "$kib" -gt "${rss[$tool]:-0}" ] && rss[$tool]=$kib
  return 0
}
