#!/usr/bin/env bash
# Runs natjoin and its peers on one workload and prints one markdown table.
#
#   bash bench/run.sh [--tools LIST] [--runs N] [--seed S] [--fast] [--threads T] [--record FILE] [--keep] WORKLOAD N
#   bash bench/run.sh --csv [--tools LIST] [--runs N] [--seed S] [--fast] [--keep] WORKLOAD N
#
# --csv runs bench/csv.sh with the other arguments instead: natjoin --csv on the workload's
# CSV files against DuckDB, Polars and Miller (and csvkit's csvjoin when asked for) reading the
# same files (see there).
# WORKLOAD is chain3, multikey, fanout or cross; N as gen.py takes it. LIST is comma-
# separated from natjoin, natjoin1, sqlite, duckdb, polars, pandas, miller, coreutils (default:
# all); natjoin runs on every core, natjoin1 is natjoin --threads 1, whose output must be
# natjoin's byte for byte. A tool that cannot do a workload is left out (coreutils join takes
# one key per step, so not multikey or cross; Miller's join needs a key, so not cross).
# natjoin always runs: it is what the row counts and ratios refer to.
#
# --threads T gives every tool the same T cores: each command (the floor's too) runs under
# taskset -c on the first T cores this shell may use (0-(T-1) on most machines), natjoin
# with --threads T, DuckDB with SET threads = T, Polars with POLARS_MAX_THREADS=T; the others
# are single-threaded or take the cores taskset leaves them (GNU sort, Miller's Go runtime).
# natjoin1 stays --threads 1, on the same cores. T is at most nproc. Without --threads every
# tool runs on every core, as it would by default.
#
# --runs (default 3) runs of each tool, taken
# in turns, give the median and the min-max wall time; the peak RSS (/usr/bin/time's, VmHWM:
# every resident page, the mapped input's page-cache pages included) is the largest.
# After the timed runs natjoin runs once more, untimed, under tests/peak_anon.py, which gives
# its peak RssAnon (the memory natjoin allocates itself) and VmHWM; the sampler's own work
# stays out of the times. --record FILE appends one tab-separated line per tool (bench/plot.py
# and bench/targets.py read them), whose last two fields are the threads given (--threads T,
# empty without it) and the cores the tools could use (T, else nproc); a file written before
# the later columns existed gets the new header, its old lines keep their fields.
#
# Every tool writes its result to a file under bench/work/, and each one's row count must
# equal natjoin's. natjoin's result rows, sorted, must have the checksum of every peer's
# sorted rows; the table names the first of SQLite, DuckDB, Polars and pandas that ran as
# the reference. Either failure prints what differs and exits 1, with no table: no time
# belongs to a wrong answer.
#
# The floor is what the machine needs at least: reading the input (cat > /dev/null) and
# writing a file of natjoin's output size (dd from /dev/zero).
#
# natjoin is $NATJOIN, by default build/natjoin in the project, which is built (Release)
# when it is missing. Inputs are generated into bench/work/WORKLOAD-N-seedS/ and reused
# while gen.py and its arguments are the same; with --fast by gen.py --fast into
# bench/work/WORKLOAD-N-seedS-fast/ (other values of the same distributions, written as they
# are drawn: gen.py's default way holds every row in memory, some 20 GiB at N = 30,000,000).
# The results are removed after the checks unless --keep is given. bench/setup.sh installs
# the peers.
set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
sampler=$root/tests/peak_anon.py
all_tools=natjoin,natjoin1,sqlite,duckdb,polars,pandas,miller,coreutils

die() { echo "run.sh: $*" >&2; exit 1; }
usage() {
  echo "usage: bash bench/run.sh [--tools LIST] [--runs N] [--seed S] [--fast] [--threads T] [--record FILE] [--keep] WORKLOAD N" >&2
  exit 2
}

for arg in "$@"; do
  if [ "$arg" = --csv ]; then
    forwarded=()
    for other in "$@"; do [ "$other" = --csv ] || forwarded+=("$other"); done
    exec bash "$bench_dir/csv.sh" "${forwarded[@]}"
  fi
done

tools=$all_tools
runs=3
seed=1
record=
threads=
keep=false
fast=false
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --tools) tools=${2:?}; shift 2 ;;
    --tools=*) tools=${1#*=}; shift ;;
    --runs) runs=${2:?}; shift 2 ;;
    --runs=*) runs=${1#*=}; shift ;;
    --seed) seed=${2:?}; shift 2 ;;
    --seed=*) seed=${1#*=}; shift ;;
    --threads) threads=${2:?}; shift 2 ;;
    --threads=*) threads=${1#*=}; shift ;;
    --record) record=${2:?}; shift 2 ;;
    --record=*) record=${1#*=}; shift ;;
    --keep) keep=true; shift ;;
    --fast) fast=true; shift ;;
    -h|--help) usage ;;
    -*) echo "run.sh: unknown option '$1'" >&2; usage ;;
    *) positional+=("$1"); shift ;;
  esac
done
[ ${#positional[@]} -eq 2 ] || usage
workload=${positional[0]}
n=${positional[1]}
case "$workload" in chain3|multikey|fanout|cross) ;; *) die "unknown workload '$workload'" ;; esac
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a positive integer, not '$n'"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs must be a positive integer, not '$runs'"
[[ "$seed" =~ ^[0-9]+$ ]] || die "--seed must be a non-negative integer, not '$seed'"
# shellcheck source=bench/common.sh
source "$bench_dir/common.sh"
cores=$(nproc)
if [ -n "$threads" ]; then
  [[ "$threads" =~ ^[1-9][0-9]*$ ]] || die "--threads must be a positive integer, not '$threads'"
  [ "$threads" -le "$cores" ] || die "--threads $threads is more than the $cores cores this machine gives"
  command -v taskset >/dev/null || die "taskset is missing (util-linux)"
  cpus=$(first_cores "$threads") || die "cannot find $threads cores to run on"
  cores=$threads
fi
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (bash bench/setup.sh installs it)"
if [ -n "$record" ]; then
  case "$record" in /*) ;; *) record=$PWD/$record ;; esac
fi

IFS=, read -r -a asked <<<"$tools"
for tool in "${asked[@]}"; do
  case ",$all_tools," in *",$tool,"*) ;; *) die "unknown tool '$tool' (known: $all_tools)" ;; esac
done
wants() { case ",natjoin,$tools," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# --- natjoin -------------------------------------------------------------------------
find_natjoin run.sh

# --- inputs --------------------------------------------------------------------------
workload_inputs run.sh

out=$work/out
rm -rf "$out"
mkdir -p "$out"
cleanup() { $keep || rm -rf "$out"; }
trap cleanup EXIT

# --- the peers' commands ----------------------------------------------------------------
{
  echo ".mode csv"
  for relation in "${relations[@]}"; do echo ".import '$work/$relation.csv' \"$relation\""; done
  echo ".headers off"
  echo ".output '$out/sqlite.csv'"
  select=$(printf '"%s", ' "${columns[@]}")
  from=$(printf '"%s" NATURAL JOIN ' "${relations[@]}")
  echo "SELECT ${select%, } FROM ${from% NATURAL JOIN };"
} >"$out/sqlite.sql"

# coreutils: each step sorts both sides on the one common column and joins them; every
# step's columns come out in name order, so the last step's are the result's.
coreutils_script() {
  local -a acc=() names=() union=() fields=()
  IFS=, read -r -a acc <<<"$(csv_header "${csvs[0]}")"
  local source="tail -n +2 '${csvs[0]}'"
  local index name key left right position
  for index in $(seq 1 $((${#csvs[@]} - 1))); do
    IFS=, read -r -a names <<<"$(csv_header "${csvs[$index]}")"
    key=
    for name in "${names[@]}"; do
      if index_of "$name" "${acc[@]}" >/dev/null; then
        [ -z "$key" ] || return 1
        key=$name
      fi
    done
    [ -n "$key" ] || return 1
    left=$(index_of "$key" "${acc[@]}")
    right=$(index_of "$key" "${names[@]}")
    mapfile -t union < <(printf '%s\n' "${acc[@]}" "${names[@]}" | sort -u)
    fields=()
    for name in "${union[@]}"; do
      if [ "$name" = "$key" ]; then fields+=(0)
      elif position=$(index_of "$name" "${acc[@]}"); then fields+=("1.$position")
      else fields+=("2.$(index_of "$name" "${names[@]}")")
      fi
    done
    source="join -t, -1 $left -2 $right -o $(IFS=,; echo "${fields[*]}") \
<($source | sort -t, -k$left,$left) <(tail -n +2 '${csvs[$index]}' | sort -t, -k$right,$right)"
    acc=("${union[@]}")
  done
  printf '%s\n' "export LC_ALL=C" "$source > '$out/coreutils.csv'"
}

selected=(natjoin)
skipped=()
for tool in natjoin1 sqlite duckdb polars pandas miller coreutils; do
  wants "$tool" || continue
  case "$tool" in
    miller) if miller_command; then selected+=(miller); else skipped+=("miller (join needs a common column)"); fi ;;
    coreutils)
      if coreutils_script >"$out/coreutils.sh"; then selected+=(coreutils)
      else skipped+=("coreutils (join takes exactly one common column per step)"); fi ;;
    *) selected+=("$tool") ;;
  esac
done

tool_command() {
  case "$1" in
    natjoin) command=("$natjoin" "$input" "$out/natjoin.txt") ;;
    natjoin1) command=("$natjoin" --threads 1 "$input" "$out/natjoin1.txt") ;;
    sqlite) command=(sqlite3 -batch -init /dev/null :memory: ".read '$out/sqlite.sql'") ;;
    duckdb) command=(node "$bench_dir/duckdb_join.mjs" "$out/duckdb.csv" "$column_list" "${csvs[@]}") ;;
    polars) command=(node "$bench_dir/polars_join.mjs" "$out/polars.csv" "$column_list" "${csvs[@]}") ;;
    pandas) command=(/usr/bin/python3 "$bench_dir/pandas_join.py" "$out/pandas.csv" "$column_list" "${csvs[@]}") ;;
    miller) command=("${miller[@]}"); command_stdout=$out/miller.csv ;;
    coreutils) command=(bash "$out/coreutils.sh") ;;
    floor_read) command=(cat "$input"); command_stdout=/dev/null ;;
    floor_write) command=(dd if=/dev/zero "of=$out/floor.bin" bs=1M "count=$output_bytes" iflag=count_bytes status=none) ;;
  esac
  if [ -n "$threads" ]; then
    case "$1" in
      natjoin) command=("${command[0]}" --threads "$threads" "${command[@]:1}") ;;
      duckdb) command=("${command[@]:0:2}" --set "threads=$threads" "${command[@]:2}") ;;
      polars) command=(env "POLARS_MAX_THREADS=$threads" "${command[@]}") ;;
    esac
    command=(taskset -c "$cpus" "${command[@]}")
  fi
}

declare -A times median minimum maximum rss rows
script=run.sh


result_rows_of_natjoin() {  # the rows of the relation "result", which comes last
  awk 'found && $0 != "" { print } /^result\(/ { found = 1 }' "$out/natjoin.txt"
}

# The tools take turns, run by run, so that a burst of load from elsewhere on the machine
# falls on all of them rather than on one tool's runs.
for run in $(seq "$runs"); do
  for tool in "${selected[@]}" floor_read floor_write; do
    run_once "$tool" "$run"
    [ "$tool" = natjoin ] && output_bytes=$(stat -c %s "$out/natjoin.txt")
  done
done
for tool in "${selected[@]}" floor_read floor_write; do summarize "$tool"; done

# natjoin's own memory: one more run under the sampler, which rewrites natjoin.txt (the checks
# below read that file, so they check this run's output too).
tool_command natjoin
echo "run.sh: $workload N=$n natjoin under tests/peak_anon.py" >&2
python3 "$sampler" --report "$out/natjoin.peak" -- "${command[@]}" </dev/null >"$out/natjoin.stdout" \
  2>"$out/natjoin.stderr" || { cat "$out/natjoin.stderr" >&2; die "natjoin failed under tests/peak_anon.py on $workload N=$n"; }
anon_kib=$(report_field peak_rss_anon_kib "$out/natjoin.peak")
hwm_kib=$(report_field vm_hwm_kib "$out/natjoin.peak")

label() {
  case "$1" in
    natjoin) echo "natjoin" ;;
    natjoin1) echo "natjoin --threads 1" ;;
    sqlite) echo "SQLite" ;;
    duckdb) echo "DuckDB" ;;
    polars) echo "Polars" ;;
    pandas) echo "pandas" ;;
    miller) echo "Miller" ;;
    coreutils) echo "coreutils sort + join" ;;
    floor_read) echo "floor: read input (cat)" ;;
    floor_write) echo "floor: write output (dd)" ;;
    floor) echo "floor: read + write" ;;
  esac
}

# --- checks ----------------------------------------------------------------------------
header=$(grep '^result(' "$out/natjoin.txt" | tail -n 1 || true)
[ "$header" = "$expected_header" ] || die "natjoin's result header is '$header', expected '$expected_header'"
rows[natjoin]=$(result_rows_of_natjoin | wc -l)
failed=false
for tool in "${selected[@]}"; do
  [ "$tool" = natjoin ] && continue
  if [ "$tool" = natjoin1 ]; then
    # One thread must give the very bytes that every core gives.
    rows[$tool]=${rows[natjoin]}
    if ! cmp -s "$out/natjoin.txt" "$out/natjoin1.txt"; then
      echo "run.sh: MISMATCH on $workload N=$n: natjoin --threads 1 wrote other bytes than natjoin" >&2
      failed=true
    fi
    continue
  fi
  rows[$tool]=$(wc -l <"$out/$tool.csv")
  if [ "${rows[$tool]}" -ne "${rows[natjoin]}" ]; then
    echo "run.sh: MISMATCH on $workload N=$n: $(label "$tool") wrote ${rows[$tool]} rows, natjoin ${rows[natjoin]}" >&2
    failed=true
  fi
done
# natjoin's sorted rows are compared with the first of SQLite, DuckDB, Polars and pandas that
# ran, and then with every other peer's, so that no tool's time stands for a wrong answer.
possessive() { case "$1" in *s) echo "$1'" ;; *) echo "$1's" ;; esac; }
list_of() {  # list_of A B C: "A, B and C"
  if [ $# -le 1 ]; then echo "$*"; return 0; fi
  local -a all=("$@")
  echo "$(printf '%s, ' "${all[@]:0:$#-1}" | sed 's/, $//') and ${all[$#-1]}"
}
peers=()
for tool in sqlite duckdb polars pandas miller coreutils; do
  case " ${selected[*]} " in *" $tool "*) peers+=("$tool") ;; esac
done
reference=
case " ${peers[*]} " in *" sqlite "*|*" duckdb "*|*" polars "*|*" pandas "*) reference=${peers[0]} ;; esac
checked="not checked against a peer's rows (none of sqlite, duckdb, polars, pandas ran)"
if [ ${#peers[@]} -gt 0 ]; then
  sort_rows() { sort -S 25% --parallel=2 -T "$out" "$@"; }
  ours=$(result_rows_of_natjoin | sort_rows | tee "$out/natjoin.sorted" | md5sum | cut -d' ' -f1)
  matched=()
  for tool in "${peers[@]}"; do
    echo "run.sh: comparing natjoin's rows with $(possessive "$(label "$tool")")" >&2
    theirs=$(sort_rows "$out/$tool.csv" | tee "$out/$tool.sorted" | md5sum | cut -d' ' -f1)
    if [ "$ours" != "$theirs" ]; then
      echo "run.sh: MISMATCH on $workload N=$n: natjoin's sorted rows have md5 $ours, $(possessive "$(label "$tool")") $theirs" >&2
      echo "run.sh: first differences (< natjoin, > $tool):" >&2
      diff "$out/natjoin.sorted" "$out/$tool.sorted" | grep '^[<>]' | head -n 10 >&2 || true
      failed=true
    else
      matched+=("$(possessive "$(label "$tool")")")
    fi
    rm -f "$out/$tool.sorted"
  done
  rm -f "$out/natjoin.sorted"
  if [ -n "$reference" ]; then
    checked="natjoin's sorted rows match ${matched[0]} (md5 $ours)"
    if [ ${#matched[@]} -gt 1 ]; then checked+=", as do $(list_of "${matched[@]:1}")"; fi
  else
    checked="natjoin's sorted rows (md5 $ours) match $(list_of "${matched[@]}") (none of sqlite, duckdb, polars, pandas ran)"
  fi
fi
if $failed; then keep=true; echo "run.sh: the results are kept in $out" >&2; exit 1; fi

# --- the table -------------------------------------------------------------------------
median[floor]=$(awk -v a="${median[floor_read]}" -v b="${median[floor_write]}" 'BEGIN { printf "%.6f", a + b }')
input_bytes=$(stat -c %s "$input")

mib() { awk -v k="$1" 'BEGIN { printf (k < 1024 ? "%.2f" : "%.1f"), k / 1024 }'; }
secs() { awk -v s="$1" 'BEGIN { printf (s < 10 ? "%.3f" : "%.2f"), s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf (a / b < 10 ? "%.2f" : "%.1f"), a / b; else print "–" }'; }

on_cores=
if [ -n "$threads" ]; then
  on_cores=", on $threads core(s) (taskset -c $cpus; natjoin --threads $threads, DuckDB threads $threads,"
  on_cores+=" POLARS_MAX_THREADS=$threads)"
fi
echo "**$workload, N = $(group "$n")$on_cores**: input $(mib $((input_bytes / 1024))) MiB," \
  "natjoin's output $(mib $((output_bytes / 1024))) MiB, $runs run(s), seed $seed"
echo
echo "| tool | median s | min–max s | peak RSS MiB | result rows | time ÷ natjoin | RSS ÷ natjoin |"
echo "|---|--:|--:|--:|--:|--:|--:|"
for tool in "${selected[@]}" floor_read floor_write floor; do
  if [ "$tool" = floor ]; then
    echo "| $(label "$tool") | $(secs "${median[floor]}") | | | | $(ratio "${median[floor]}" "${median[natjoin]}") | |"
  elif [[ "$tool" == floor_* ]]; then
    echo "| $(label "$tool") | $(secs "${median[$tool]}") | $(secs "${minimum[$tool]}")–$(secs "${maximum[$tool]}") | $(mib "${rss[$tool]}") | | $(ratio "${median[$tool]}" "${median[natjoin]}") | |"
  else
    echo "| $(label "$tool") | $(secs "${median[$tool]}") | $(secs "${minimum[$tool]}")–$(secs "${maximum[$tool]}") | $(mib "${rss[$tool]}") | $(group "${rows[$tool]}") | $(ratio "${median[$tool]}" "${median[natjoin]}") | $(ratio "${rss[$tool]}" "${rss[natjoin]}") |"
  fi
done
echo
echo "natjoin takes $(ratio "${median[natjoin]}" "${median[floor]}") × the floor; its own memory" \
  "(peak RssAnon, one more run under tests/peak_anon.py) is $(mib "$anon_kib") MiB, VmHWM $(mib "$hwm_kib") MiB" \
  "in that run; $checked; every tool's row count equals natjoin's; load average at the end $(cut -d' ' -f1 /proc/loadavg)."
for note in "${skipped[@]}"; do echo "Not run: $note."; done

if [ -n "$record" ]; then
  # New columns go at the end, so a file with an older header only needs the new one: its
  # lines are read with the missing fields empty.
  names=(date workload n seed tool runs median_s min_s max_s peak_rss_kib rows peak_anon_kib vm_hwm_kib fast threads cores)
  record_header "$record" "$(IFS=$'\t'; echo "${names[*]}")"
  date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  for tool in "${selected[@]}" floor_read floor_write; do
    anon='' hwm=''
    [ "$tool" = natjoin ] && anon=$anon_kib hwm=$hwm_kib
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$date" "$workload" "$n" "$seed" "$tool" \
      "$runs" "${median[$tool]}" "${minimum[$tool]}" "${maximum[$tool]}" "${rss[$tool]}" "${rows[$tool]:-}" "$anon" "$hwm" \
      "$($fast && echo 1 || echo 0)" "$threads" "$cores" >>"$record"
  done
fi
