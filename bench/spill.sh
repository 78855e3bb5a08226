#!/usr/bin/env bash
# The spilling benchmark: natjoin with and without a memory budget, and DuckDB with the same
# budget, on one chain3 input that does not fit in it. Prints one markdown table and appends
# it to bench/work/spill.md, and its figures, one tab-separated line per tool, to
# bench/work/spill.tsv (or $SPILL_RECORD), which bench/targets.py --spill reads.
#
#   bash bench/spill.sh
#   N=1000000 LIMIT=16M RUNS=1 bash bench/spill.sh      a quick check of the same path
#
# N (default 30,000,000: about 1.6 GB of input) is chain3's rows per relation; RUNS (default
# 3) runs of each tool, taken in turns as run.sh does, give the median and min-max time.
# LIMIT (default 512M) is natjoin's --memory-limit; DuckDB gets the same number of bytes as
# its memory_limit (written in KiB/MiB/GiB: DuckDB's "MB" is 1000 * 1000 bytes, natjoin's "M"
# 1024 * 1024), or DUCKDB_LIMIT when set, as DuckDB spells it (e.g. 512MB). The three runs:
#
#   natjoin                               everything in memory
#   natjoin --memory-limit LIMIT          spilling into bench/work/tmp-natjoin-PID/
#   DuckDB, memory_limit LIMIT            the node API (duckdb_join.mjs), spilling into
#                                         bench/work/tmp-duckdb-PID/
#
# Each runs under tests/peak_anon.py, which gives its peak RssAnon (the memory a process
# allocates itself, not the page cache's pages of the input it maps) and its wchar, all it
# wrote; wchar less the output file's size is the temporary bytes it wrote (and anything
# else, which is next to nothing). For the two runs with a temporary directory the sampler
# also watches it (--watch-dir): the most bytes its files held at once, the disk space the
# run needed beside its output. Peaks and those bytes are the largest over the runs.
#
# Checks, each fatal: every natjoin run exits 0; the budgeted run's output is natjoin's byte
# for byte (cmp, every run) and leaves nothing in its --temp-dir; natjoin's result header is
# the one bench/gen.py expects; DuckDB's row count and sorted rows equal natjoin's result's,
# as run.sh checks its peers. A DuckDB run that fails (under a small LIMIT it runs out of
# memory) is reported in the table, and no ratio to it is given.
#
# The targets, reported as met or missed: natjoin under LIMIT takes at most 1.3 x its
# unlimited time and at most 0.5 x DuckDB's under the same limit, writes at most 0.5 x the
# temporary bytes DuckDB writes, and keeps its peak RssAnon within LIMIT + 64 MiB.
#
# The input is made by bench/gen.py --fast into bench/work/chain3-N-seed1-fast/ and reused
# while its stamp holds (gen.py's default way would hold all 30M rows in memory, some 20 GiB).
# natjoin is $NATJOIN, else build/natjoin (built as run.sh builds it). The outputs go to
# that directory's spill-out/ and are removed at the end unless KEEP=1.
set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
sampler=$root/tests/peak_anon.py

die() { echo "spill.sh: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
source "$bench_dir/common.sh"

n=${N:-30000000}
runs=${RUNS:-3}
limit=${LIMIT:-512M}
seed=1
record=${SPILL_RECORD:-$bench_dir/work/spill.tsv}
case "$record" in /*) ;; *) record=$PWD/$record ;; esac
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a positive integer, not '$n'"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive integer, not '$runs'"

# LIMIT in bytes, read as natjoin reads --memory-limit: a number, K, M, G or T for 1024^1..4.
limit_bytes=$(size_in_bytes "$limit") ||
  die "LIMIT must be a number of bytes with K, M, G or T after it, not '$limit'"
if [ -n "${DUCKDB_LIMIT:-}" ]; then
  duckdb_limit=$DUCKDB_LIMIT
elif [ $((limit_bytes % (1 << 30))) -eq 0 ]; then
  duckdb_limit=$((limit_bytes >> 30))GiB
elif [ $((limit_bytes % (1 << 20))) -eq 0 ]; then
  duckdb_limit=$((limit_bytes >> 20))MiB
else
  duckdb_limit=$((limit_bytes >> 10))KiB
fi

# --- natjoin -------------------------------------------------------------------------
find_natjoin spill.sh
"$natjoin" --help 2>&1 | grep -q -- --memory-limit || die "$natjoin has no --memory-limit option"
[ -d "$bench_dir/node_modules/@duckdb/node-api" ] || die "DuckDB's node API is missing (bash bench/setup.sh duckdb)"

# --- input ---------------------------------------------------------------------------
work=$bench_dir/work/chain3-$n-seed$seed-fast
gen=(python3 "$bench_dir/gen.py" --fast --workload chain3 --n "$n" --seed "$seed" --out "$work")
stamp=$("${gen[@]}" --print-stamp)
if [ ! -f "$work/stamp" ] || [ "$(cat "$work/stamp")" != "$stamp" ]; then
  echo "spill.sh: generating chain3 N=$n" >&2
  "${gen[@]}"
fi
input=$work/input.txt
input_bytes=$(stat -c %s "$input")
read -r -a relations <<<"$(sed -n 's/^relations //p' "$work/meta")"
read -r -a columns <<<"$(sed -n 's/^columns //p' "$work/meta")"
expected_header=$(sed -n 's/^header //p' "$work/meta")
column_list=$(IFS=,; echo "${columns[*]}")
csvs=()
for relation in "${relations[@]}"; do csvs+=("$work/$relation.csv"); done

# Two natjoin outputs (each about 1.7 x the input), DuckDB's CSV and the spill files of one
# run at a time: 6 x the input leaves room for all of them.
free_bytes=$(($(df -P -k "$work" | awk 'NR == 2 { print $4 }') * 1024))
[ "$free_bytes" -ge $((6 * input_bytes)) ] ||
  die "$((free_bytes >> 20)) MiB free beside $work, less than 6 x the input ($((6 * input_bytes >> 20)) MiB)"

out=$work/spill-out
natjoin_tmp=$bench_dir/work/tmp-natjoin-$$
duckdb_tmp=$bench_dir/work/tmp-duckdb-$$
rm -rf "$out"
mkdir -p "$out" "$natjoin_tmp"
cleanup() {
  rm -rf "$natjoin_tmp" "$duckdb_tmp"
  [ "${KEEP:-0}" = 1 ] || rm -rf "$out"
}
trap cleanup EXIT

tools=(natjoin natjoin_limit duckdb)
label() {
  case "$1" in
    natjoin) echo "natjoin" ;;
    natjoin_limit) echo "natjoin --memory-limit $limit" ;;
    duckdb) echo "DuckDB, memory_limit $duckdb_limit" ;;
  esac
}
tool_command() {
  case "$1" in
    natjoin) output=$out/natjoin.txt; command=("$natjoin" "$input" "$output") ;;
    natjoin_limit)
      output=$out/natjoin-limit.txt
      command=("$natjoin" --memory-limit "$limit" --temp-dir "$natjoin_tmp" "$input" "$output") ;;
    duckdb)
      output=$out/duckdb.csv
      command=(node "$bench_dir/duckdb_join.mjs" --set "memory_limit=$duckdb_limit"
        --set "temp_directory=$duckdb_tmp" "$output" "$column_list" "${csvs[@]}") ;;
  esac
}

# run_once TOOL RUN: one run under the sampler; adds its time to times[TOOL] and keeps the
# largest peak RssAnon, VmHWM (KiB) and bytes written besides the output.
declare -A times median minimum maximum anon hwm written peak_temp failed
run_once() {
  local tool=$1 run=$2 status=0 report=$out/$1.peak left
  local -a watch=()
  tool_command "$tool"
  case "$tool" in
    natjoin_limit) watch=(--watch-dir "$natjoin_tmp") ;;
    duckdb) watch=(--watch-dir "$duckdb_tmp") ;;
  esac
  rm -f "$output"  # every run writes a new file, as the first one does
  echo "spill.sh: chain3 N=$n $(label "$tool") run $run/$runs" >&2
  python3 "$sampler" --report "$report" "${watch[@]}" -- "${command[@]}" </dev/null >"$out/$tool.stdout" \
    2>"$out/$tool.stderr" || status=$?
  if [ "$status" -ne 0 ]; then
    if [ "$tool" = duckdb ]; then
      failed[$tool]="exit status $status: $(grep -m 1 -i 'error' "$out/$tool.stderr" | cut -c 1-160 | tr '|' '/' || true)"
      echo "spill.sh: DuckDB failed (${failed[$tool]}); it is left out of the later runs" >&2
      rm -rf "$duckdb_tmp"
      return 0
    fi
    cat "$out/$tool.stderr" >&2
    die "$(label "$tool") failed (exit status $status) on chain3 N=$n"
  fi
  times[$tool]+="$(report_field seconds "$report")"$'\n'
  local kib bytes
  kib=$(report_field peak_rss_anon_kib "$report")
  [ "$kib" -gt "${anon[$tool]:-0}" ] && anon[$tool]=$kib
  kib=$(report_field vm_hwm_kib "$report")
  [ "$kib" -gt "${hwm[$tool]:-0}" ] && hwm[$tool]=$kib
  bytes=$(($(report_field wchar "$report") - $(stat -c %s "$output")))
  [ "$bytes" -gt "${written[$tool]:--1}" ] && written[$tool]=$bytes
  if [ ${#watch[@]} -gt 0 ]; then
    bytes=$(report_field peak_dir_bytes "$report")
    [ "$bytes" -gt "${peak_temp[$tool]:--1}" ] && peak_temp[$tool]=$bytes
  fi
  case "$tool" in
    natjoin_limit)
      if ! cmp -s "$out/natjoin.txt" "$output"; then
        KEEP=1
        die "MISMATCH on chain3 N=$n: natjoin --memory-limit $limit wrote other bytes than natjoin (kept in $out)"
      fi
      left=$(find "$natjoin_tmp" -mindepth 1 | head -n 5)
      [ -z "$left" ] || die "natjoin --memory-limit left files in $natjoin_tmp: $left"
      ;;
    duckdb) rm -rf "$duckdb_tmp" ;;
  esac
  return 0
}

for run in $(seq "$runs"); do
  for tool in "${tools[@]}"; do
    if [ -z "${failed[$tool]:-}" ]; then run_once "$tool" "$run"; fi
  done
done
for tool in "${tools[@]}"; do
  if [ -n "${times[$tool]:-}" ]; then summarize "$tool"; fi
done

# --- checks ------------------------------------------------------------------------------
header=$(grep '^result(' "$out/natjoin.txt" | tail -n 1 || true)
[ "$header" = "$expected_header" ] || die "natjoin's result header is '$header', expected '$expected_header'"
result_rows() { awk 'found && $0 != "" { print } /^result\(/ { found = 1 }' "$out/natjoin.txt"; }
rows=$(result_rows | wc -l)
checked="DuckDB's rows were not compared (it failed)"
if [ -z "${failed[duckdb]:-}" ]; then
  duckdb_rows=$(wc -l <"$out/duckdb.csv")
  [ "$duckdb_rows" -eq "$rows" ] || { KEEP=1; die "MISMATCH on chain3 N=$n: DuckDB wrote $duckdb_rows rows, natjoin $rows"; }
  sort_rows() { sort -S 25% --parallel=2 -T "$out" "$@"; }
  echo "spill.sh: comparing natjoin's rows with DuckDB's" >&2
  ours=$(result_rows | sort_rows | md5sum | cut -d' ' -f1)
  theirs=$(sort_rows "$out/duckdb.csv" | md5sum | cut -d' ' -f1)
  [ "$ours" = "$theirs" ] ||
    { KEEP=1; die "MISMATCH on chain3 N=$n: natjoin's sorted rows have md5 $ours, DuckDB's $theirs (kept in $out)"; }
  checked="natjoin's sorted rows match DuckDB's (md5 $ours)"
fi
output_bytes=$(stat -c %s "$out/natjoin.txt")

# --- the table -----------------------------------------------------------------------------
mib() { awk -v b="$1" 'BEGIN { m = b / 1048576; printf (m < 10 ? "%.2f" : "%.1f"), m }'; }
secs() { awk -v s="$1" 'BEGIN { printf (s < 10 ? "%.3f" : "%.2f"), s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (a / b < 10 ? "%.2f" : "%.1f"), a / b }'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b ? "met" : "**missed**") }'; }
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'; }
revision=$(natjoin_revision)

report() {
  echo "**chain3, N = $(group "$n"), spilling**: input $(mib "$input_bytes") MiB, natjoin's output" \
    "$(mib "$output_bytes") MiB ($(group "$rows") result rows), $runs run(s), $(date -u +%Y-%m-%d)," \
    "natjoin revision $revision"
  echo
  echo "| tool | median s | min–max s | peak RssAnon MiB | peak VmHWM MiB | temporary bytes written MiB" \
    "| most in its temporary directory at once MiB |"
  echo "|---|--:|--:|--:|--:|--:|--:|"
  for tool in "${tools[@]}"; do
    if [ -n "${failed[$tool]:-}" ] && [ -z "${times[$tool]:-}" ]; then
      echo "| $(label "$tool") | failed | | | | | |"
      continue
    fi
    local on_disk=–
    [ -z "${peak_temp[$tool]:-}" ] || on_disk=$(mib "${peak_temp[$tool]}")
    echo "| $(label "$tool") | $(secs "${median[$tool]}") | $(secs "${minimum[$tool]}")–$(secs "${maximum[$tool]}")" \
      "| $(mib $((anon[$tool] * 1024))) | $(mib $((hwm[$tool] * 1024))) | $(mib "${written[$tool]}") | $on_disk |"
  done
  echo
  local anon_bound=$((limit_bytes + (64 << 20))) spilled=${median[natjoin_limit]}
  echo "| natjoin --memory-limit $limit | measured | target | |"
  echo "|---|--:|--:|---|"
  echo "| peak RssAnon | $(mib $((anon[natjoin_limit] * 1024))) MiB | ≤ $(mib "$anon_bound") MiB" \
    "| $(verdict $((anon[natjoin_limit] * 1024)) "$anon_bound") |"
  echo "| time ÷ natjoin unlimited | $(ratio "$spilled" "${median[natjoin]}") | ≤ 1.3 |" \
    "$(verdict "$(quotient "$spilled" "${median[natjoin]}")" 1.3) |"
  if [ -n "${median[duckdb]:-}" ]; then
    echo "| time ÷ DuckDB under $duckdb_limit | $(ratio "$spilled" "${median[duckdb]}") | ≤ 0.5 |" \
      "$(verdict "$(quotient "$spilled" "${median[duckdb]}")" 0.5) |"
    echo "| temporary bytes written ÷ DuckDB's ($(mib "${written[natjoin_limit]}") ÷ $(mib "${written[duckdb]}") MiB)" \
      "| $(ratio "${written[natjoin_limit]}" "$((written[duckdb] > 0 ? written[duckdb] : 1))") | ≤ 0.5 |" \
      "$(verdict "${written[natjoin_limit]}" "$((written[duckdb] / 2))") |"
  else
    echo "| time ÷ DuckDB under $duckdb_limit | – | ≤ 0.5 | not measured: DuckDB ${failed[duckdb]} |"
    echo "| temporary bytes written ÷ DuckDB's | $(mib "${written[natjoin_limit]}") MiB |" \
      "≤ 0.5 | not measured: DuckDB ${failed[duckdb]} |"
  fi
  echo
  echo "The budgeted run's output is natjoin's byte for byte in every run and its temporary" \
    "directory was left empty; $checked. Load average at the end $(cut -d' ' -f1 /proc/loadavg)."
}
report | tee -a "$bench_dir/work/spill.md"
echo >>"$bench_dir/work/spill.md"

# The record: one line per tool; a failed DuckDB has status "failed" and empty figures, and
# natjoin without a limit, which has no temporary directory, an empty peak_temp_bytes. A file
# from before that column gets the new header; its lines keep their fields.
names=(date revision n limit limit_bytes tool runs median_s min_s max_s peak_anon_kib vm_hwm_kib written_bytes status
  peak_temp_bytes)
record_header "$record" "$(IFS=$'\t'; echo "${names[*]}")"
date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
for tool in "${tools[@]}"; do
  status=ok
  if [ -n "${failed[$tool]:-}" ] && [ -z "${times[$tool]:-}" ]; then status=failed; fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$date" "$revision" "$n" "$limit" "$limit_bytes" \
    "$tool" "$runs" "${median[$tool]:-}" "${minimum[$tool]:-}" "${maximum[$tool]:-}" "${anon[$tool]:-}" "${hwm[$tool]:-}" \
    "${written[$tool]:-}" "$status" "${peak_temp[$tool]:-}" >>"$record"
done
