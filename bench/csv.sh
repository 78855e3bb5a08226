#!/usr/bin/env bash
# Runs natjoin --csv and its peers on one workload's CSV files and prints one markdown table.
#
#   bash bench/csv.sh [--tools LIST] [--runs N] [--seed S] [--fast] [--keep] WORKLOAD N
#   bash bench/run.sh --csv [the same options] WORKLOAD N
#
# WORKLOAD and N as bench/run.sh takes them; the inputs are the same (gen.py writes NAME.csv
# beside input.txt, header of attribute names). Two natjoin runs always take place: natjoin
# --csv on the CSV files, joined left to right, and natjoin on input.txt, the text form of
# the same rows ("natjoin, text form"). LIST is comma-separated from duckdb, polars, miller
# and csvjoin (default: duckdb,polars,miller; Miller only when mlr is on PATH, csvjoin only
# when asked for, as a run takes minutes: 73 s for chain3 at 1M, 166 s at 3M elsewhere):
#   duckdb  bench/duckdb_join.mjs --all-varchar: read_csv with every column text, so that
#           values are compared and written as the files hold them; NATURAL JOIN, left to right
#   polars  bench/polars_join.mjs: scanCSV with every column a string, inner joins on the
#           common columns, left to right
#   miller  mlr join, one step per further file, as bench/run.sh runs it
#   csvjoin csvkit's csvjoin (bench/csvjoin_chain.sh), one step per further file on the
#           same common columns as Miller's, piped step to step, every value text; csvcut
#           orders the columns; its peak RSS is the largest of the pipe's processes.
#           csvjoin joins on one column of each file, so not multikey (two) nor cross
#           (none). No xsv-like tool is in Debian's archive (bookworm has no xsv, qsv,
#           csvtk or tsv-utils package), so none is run.
# Every peer writes the columns in natjoin --csv's order (the order in which the names first
# appear in the headers). --runs (default 3) runs of each tool, taken in turns, give the
# median and min-max wall time; the peak RSS (/usr/bin/time's VmHWM) is the largest. After
# the timed runs both natjoin runs are made once more under tests/peak_anon.py for their
# peak RssAnon, the memory natjoin allocates itself.
#
# Checks, before any table: natjoin --csv's header is the first-appearance order; its rows
# are the text form's result rows, in the same order, once the text form's columns (name
# order) are put in that order; every peer's row count equals natjoin's; and natjoin's rows,
# sorted, have the md5 of every peer's sorted rows. A failure prints what differs, keeps the
# results and exits 1.
#
# The table gives each tool's time as a multiple of the faster of DuckDB and Polars, and
# below it the three figures the CSV reader is measured by: natjoin --csv's time over the
# faster of DuckDB and Polars, over natjoin's own time on the text form, and its RssAnon
# over DuckDB's peak RSS. The results go to bench/work/WORKLOAD-N-seedS[-fast]/out-csv/ and
# are removed after the checks unless --keep is given.
set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
sampler=$root/tests/peak_anon.py
script=csv.sh
all_tools=duckdb,polars,miller,csvjoin
default_tools=duckdb,polars,miller

die() { echo "csv.sh: $*" >&2; exit 1; }
usage() {
  echo "usage: bash bench/csv.sh [--tools LIST] [--runs N] [--seed S] [--fast] [--keep] WORKLOAD N" >&2
  echo "  LIST: comma-separated from $all_tools (default $default_tools; csvjoin only when named: over a minute a run at 1M)" >&2
  exit 2
}

tools=$default_tools
runs=3
seed=1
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
    --keep) keep=true; shift ;;
    --fast) fast=true; shift ;;
    -h|--help) usage ;;
    -*) echo "csv.sh: unknown option '$1'" >&2; usage ;;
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
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (bash bench/setup.sh installs it)"
IFS=, read -r -a asked <<<"$tools"
for tool in "${asked[@]}"; do
  case ",$all_tools," in *",$tool,"*) ;; *) die "unknown tool '$tool' (known: $all_tools)" ;; esac
done
wants() { case ",$tools," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# shellcheck source=bench/common.sh
source "$bench_dir/common.sh"
find_natjoin csv.sh
workload_inputs csv.sh

# The result's columns as natjoin --csv writes them: the first file's header, then each later
# file's new names. name_order is the text form's (the result's attributes in name order).
name_order=("${columns[@]}")
columns=()
for file in "${csvs[@]}"; do
  IFS=, read -r -a names <<<"$(csv_header "$file")"
  for name in "${names[@]}"; do index_of "$name" "${columns[@]}" >/dev/null || columns+=("$name"); done
done
column_list=$(IFS=,; echo "${columns[*]}")
# awk's field numbers of the text form's columns in the CSV order.
fields=()
for name in "${columns[@]}"; do fields+=("$(index_of "$name" "${name_order[@]}")"); done
field_list=$(IFS=,; echo "${fields[*]}")

out=$work/out-csv
rm -rf "$out"
mkdir -p "$out"
cleanup() { $keep || rm -rf "$out"; }
trap cleanup EXIT

selected=(natjoin text)
skipped=()
for tool in duckdb polars miller csvjoin; do
  wants "$tool" || continue
  case "$tool" in
    miller)
      if ! command -v mlr >/dev/null; then skipped+=("Miller (mlr is not installed)")
      elif miller_command; then selected+=(miller)
      else skipped+=("Miller (join needs a common column)"); fi ;;
    csvjoin)
      if ! command -v csvjoin >/dev/null || ! command -v csvcut >/dev/null; then
        skipped+=("csvjoin (csvkit is not installed: bash bench/setup.sh csvjoin)")
      elif csvjoin_command; then selected+=(csvjoin)
      else skipped+=("csvjoin ($csvjoin_skip)"); fi ;;
    *) selected+=("$tool") ;;
  esac
done

tool_command() {
  case "$1" in
    natjoin) command=("$natjoin" --csv "${csvs[@]}" -o "$out/natjoin.csv") ;;
    text) command=("$natjoin" "$input" "$out/text.txt") ;;
    duckdb) command=(node "$bench_dir/duckdb_join.mjs" --all-varchar "$out/duckdb.csv" "$column_list" "${csvs[@]}") ;;
    polars) command=(node "$bench_dir/polars_join.mjs" "$out/polars.csv" "$column_list" "${csvs[@]}") ;;
    miller) command=("${miller[@]}"); command_stdout=$out/miller.csv ;;
    csvjoin) command=("${csvjoin[@]}"); command_stdout=$out/csvjoin.csv ;;
    floor_read) command=(cat "${csvs[@]}"); command_stdout=/dev/null ;;
  esac
}

label() {
  case "$1" in
    natjoin) echo "natjoin --csv" ;;
    text) echo "natjoin, text form (input.txt)" ;;
    duckdb) echo "DuckDB (all_varchar)" ;;
    polars) echo "Polars (strings)" ;;
    miller) echo "Miller" ;;
    csvjoin) echo "csvkit csvjoin (text)" ;;
    floor_read) echo "floor: read the CSV files (cat)" ;;
  esac
}

declare -A times median minimum maximum rss rows anon
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$runs"); do
  for tool in "${selected[@]}" floor_read; do run_once "$tool" "$run"; done
done
for tool in "${selected[@]}" floor_read; do summarize "$tool"; done

# natjoin's own memory, both forms: one more run each under the sampler, which rewrites the
# outputs the checks below read.
for tool in natjoin text; do
  tool_command "$tool"
  echo "csv.sh: $workload N=$n $tool under tests/peak_anon.py" >&2
  python3 "$sampler" --report "$out/$tool.peak" -- "${command[@]}" </dev/null >"$out/$tool.stdout" \
    2>"$out/$tool.stderr" || { cat "$out/$tool.stderr" >&2; die "$tool failed under tests/peak_anon.py"; }
  anon[$tool]=$(report_field peak_rss_anon_kib "$out/$tool.peak")
done

# --- checks ----------------------------------------------------------------------------
failed=false
mismatch() { echo "csv.sh: MISMATCH on $workload N=$n: $*" >&2; failed=true; }
header=$(head -n 1 "$out/natjoin.csv")
[ "$header" = "$column_list" ] || mismatch "natjoin --csv's header is '$header', expected '$column_list'"
tail -n +2 "$out/natjoin.csv" >"$out/natjoin.rows"
rows[natjoin]=$(wc -l <"$out/natjoin.rows")
# The text form's values hold no comma, so its fields are cut at every one.
awk -F, -v OFS=, -v order="$field_list" '
  BEGIN { count = split(order, field, ",") }
  found && $0 != "" { line = $field[1]; for (i = 2; i <= count; i++) line = line OFS $field[i]; print line }
  /^result\(/ { found = 1 }' "$out/text.txt" >"$out/text.rows"
rows[text]=$(wc -l <"$out/text.rows")
cmp -s "$out/natjoin.rows" "$out/text.rows" \
  || mismatch "natjoin --csv's rows (${rows[natjoin]}) are not the text form's (${rows[text]}) in the same order"
peers=()
for tool in duckdb polars miller csvjoin; do
  case " ${selected[*]} " in *" $tool "*) peers+=("$tool") ;; esac
done
sort_rows() { sort -S 25% --parallel=2 -T "$out" "$@"; }
ours=$(sort_rows "$out/natjoin.rows" | tee "$out/natjoin.sorted" | md5sum | cut -d' ' -f1)
matched=()
for tool in "${peers[@]}"; do
  rows[$tool]=$(wc -l <"$out/$tool.csv")
  [ "${rows[$tool]}" -eq "${rows[natjoin]}" ] \
    || mismatch "$(label "$tool") wrote ${rows[$tool]} rows, natjoin --csv ${rows[natjoin]}"
  echo "csv.sh: comparing natjoin's rows with $(label "$tool")'s" >&2
  theirs=$(sort_rows "$out/$tool.csv" | tee "$out/$tool.sorted" | md5sum | cut -d' ' -f1)
  if [ "$ours" = "$theirs" ]; then
    matched+=("$(label "$tool" | sed 's/ (.*//')")
  else
    mismatch "natjoin's sorted rows have md5 $ours, $(label "$tool")'s $theirs"
    diff "$out/natjoin.sorted" "$out/$tool.sorted" | grep '^[<>]' | head -n 10 >&2 || true
  fi
  rm -f "$out/$tool.sorted"
done
if $failed; then keep=true; echo "csv.sh: the results are kept in $out" >&2; exit 1; fi

# --- the table -------------------------------------------------------------------------
mib() { awk -v k="$1" 'BEGIN { printf (k < 1024 ? "%.2f" : "%.1f"), k / 1024 }'; }
secs() { awk -v s="$1" 'BEGIN { printf (s < 10 ? "%.3f" : "%.2f"), s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf (a / b < 0.1 ? "%.3f" : a / b < 10 ? "%.2f" : "%.1f"), a / b; else print "–" }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "missed") }'; }

fastest=
for tool in duckdb polars; do
  case " ${selected[*]} " in *" $tool "*)
    if [ -z "$fastest" ] || awk -v a="${median[$tool]}" -v b="${median[$fastest]}" 'BEGIN { exit !(a < b) }'; then
      fastest=$tool
    fi ;;
  esac
done
csv_bytes=$(cat "${csvs[@]}" | wc -c)
echo "**$workload, N = $(group "$n")$($fast && echo ', gen.py --fast')**: CSV files $(mib $((csv_bytes / 1024))) MiB," \
  "text form $(mib $(($(stat -c %s "$input") / 1024))) MiB, result $(group "${rows[natjoin]}") rows, $runs run(s), seed $seed"
echo
echo "| tool | median s | min–max s | peak RSS MiB | RssAnon MiB | time ÷ $( [ -n "$fastest" ] && label "$fastest" | sed 's/ (.*//' || echo '–') |"
echo "|---|--:|--:|--:|--:|--:|"
for tool in "${selected[@]}" floor_read; do
  a=
  [ -n "${anon[$tool]:-}" ] && a=$(mib "${anon[$tool]}")
  echo "| $(label "$tool") | $(secs "${median[$tool]}") | $(secs "${minimum[$tool]}")–$(secs "${maximum[$tool]}") |" \
    "$(mib "${rss[$tool]}") | $a | $([ -n "$fastest" ] && ratio "${median[$tool]}" "${median[$fastest]}" || echo '–') |"
done
echo
if [ -n "$fastest" ]; then
  r=$(ratio "${median[natjoin]}" "${median[$fastest]}")
  echo "- natjoin --csv ÷ the faster of DuckDB and Polars ($(label "$fastest" | sed 's/ (.*//')): $r (target ≤ 0.5: $(verdict "$r" 0.5))"
fi
r=$(ratio "${median[natjoin]}" "${median[text]}")
echo "- natjoin --csv ÷ natjoin on the text form: $r (target ≤ 1.2: $(verdict "$r" 1.2))"
case " ${selected[*]} " in *" duckdb "*)
  r=$(ratio "${anon[natjoin]}" "${rss[duckdb]}")
  echo "- natjoin --csv's RssAnon ÷ DuckDB's peak RSS: $r (target ≤ 0.5: $(verdict "$r" 0.5))" ;;
esac
echo
checked="natjoin --csv's rows are the text form's, in the same order"
[ ${#matched[@]} -eq 0 ] || checked+="; its sorted rows (md5 $ours) match those of $(printf '%s, ' "${matched[@]}" | sed 's/, $//')"
echo "$checked; every tool's row count equals natjoin's; load average $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end ($(nproc) CPUs)."
for note in "${skipped[@]}"; do echo "Not run: $note."; done
