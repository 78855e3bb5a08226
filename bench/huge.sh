#!/usr/bin/env bash
# The once-off run of an input far larger than natjoin's memory budget: chain3 of about
# 12 GB under --memory-limit 1G. Not part of CI or of bench/all.sh: it takes a quarter of an
# hour or more (some 5 minutes of it making the input) and about 60 GB of disk at its peak.
#
#   bash bench/huge.sh
#
# N (default 200,000,000 rows per relation: an input of about 11.9 GB and an output of about
# 20 GB) and LIMIT (default 1G) may be set in the environment. The input is made by
# bench/gen.py --fast --no-csv (the default way would hold the rows in memory, some 150 GiB
# at this N) into bench/work/chain3-N-seed1-huge/ and kept for the next run, unless
# HUGE_CLEAN=1, which removes it at the end. Before anything is written the free space there
# must be at least 3 x the input plus the output (estimated from N): the input, room for
# spill files of twice its size, and the output. An input already there counts as written.
#
# natjoin runs once, with --memory-limit LIMIT --temp-dir in that directory, under
# tests/peak_anon.py. Its time, peak RssAnon, peak VmHWM and the bytes it wrote besides the
# output (wchar less the output's size: the spill files) are appended to bench/work/huge.md.
# The run must exit 0, leave its temporary directory empty, end with the result header
# gen.py expects and about N result rows (within 1%: chain3's keys are uniform, so its
# result has N rows on average); otherwise nothing is recorded and the exit status is 1.
# The output is deleted at the end whatever happened.
#
# natjoin is $NATJOIN, else build/natjoin.
set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$bench_dir")
die() { echo "huge.sh: $*" >&2; exit 1; }
# shellcheck source=bench/common.sh
source "$bench_dir/common.sh"

n=${N:-200000000}
limit=${LIMIT:-1G}
seed=1
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a positive integer, not '$n'"
limit_bytes=$(size_in_bytes "$limit") ||
  die "LIMIT must be a number of bytes with K, M, G or T after it, not '$limit'"

find_natjoin huge.sh
"$natjoin" --help 2>&1 | grep -q -- --memory-limit || die "$natjoin has no --memory-limit option"

work=$bench_dir/work/chain3-$n-seed$seed-huge
input=$work/input.txt
output=$work/output.txt
temp=$work/tmp-$$
cleanup() {
  rm -rf "$output" "$temp"
  if [ "${HUGE_CLEAN:-0}" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# --- disk space --------------------------------------------------------------------------
# chain3's sizes from N: a value drawn from [0, N) has on average `digits` decimal digits, a
# text 11.5 characters. A row of R or S is two values, two separators; one of T a value, a
# text, two separators; a result row three values, a text, four separators. The output holds
# the three relations again and the result.
read -r input_estimate result_estimate < <(awk -v n="$n" 'BEGIN {
  total = 0; low = 0
  for (d = 1; low < n; ++d) { high = (d == 1) ? 10 : low * 10; if (high > n) high = n; total += d * (high - low); low = high }
  digits = total / n
  printf "%.0f %.0f\n", n * (5 * digits + 17.5), n * (3 * digits + 15.5)
}')
gen=(python3 "$bench_dir/gen.py" --fast --no-csv --workload chain3 --n "$n" --seed "$seed" --out "$work")
stamp=$("${gen[@]}" --print-stamp)
have_input=false
if [ -f "$work/stamp" ] && [ "$(cat "$work/stamp")" = "$stamp" ]; then have_input=true; fi
if $have_input; then input_bytes=$(stat -c %s "$input"); else input_bytes=$input_estimate; fi
output_estimate=$((input_bytes + result_estimate))
need=$((2 * input_bytes + output_estimate))
if ! $have_input; then need=$((need + input_bytes)); fi
mkdir -p "$bench_dir/work"
free=$(($(df -P -k "$bench_dir/work" | awk 'NR == 2 { print $4 }') * 1024))
size() { awk -v b="$1" 'BEGIN { if (b < 1073741824) printf "%.1f MiB", b / 1048576; else printf "%.1f GiB", b / 1073741824 }'; }
if [ "$free" -lt "$need" ]; then
  die "$(size "$free") free in $bench_dir/work, $(size "$need") needed (input $(size "$input_bytes")$($have_input && echo ", already there"), 2 x it for spill files, output about $(size "$output_estimate"))"
fi
echo "huge.sh: $(size "$free") free, about $(size "$need") needed" >&2
mkdir -p "$work"

# --- input -------------------------------------------------------------------------------
generation="reused"
if ! $have_input; then
  echo "huge.sh: generating chain3 N=$n (about $(size "$input_estimate"))" >&2
  started=$EPOCHREALTIME
  "${gen[@]}"
  generation="made by gen.py --fast in $(awk -v s="$started" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.0f", e - s }') s"
fi
input_bytes=$(stat -c %s "$input")
expected_header=$(sed -n 's/^header //p' "$work/meta")

# --- the run -------------------------------------------------------------------------------
mkdir -p "$temp"
rm -f "$output"
echo "huge.sh: natjoin --memory-limit $limit on $(size "$input_bytes")" >&2
status=0
python3 "$root/tests/peak_anon.py" --report "$work/peak" -- \
  "$natjoin" --memory-limit "$limit" --temp-dir "$temp" "$input" "$output" </dev/null >"$work/stdout" 2>"$work/stderr" ||
  status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/stderr" >&2
  die "natjoin --memory-limit $limit failed (exit status $status)"
fi
left=$(find "$temp" -mindepth 1 | head -n 5)
[ -z "$left" ] || die "natjoin left files in $temp: $left"

# --- checks --------------------------------------------------------------------------------
output_bytes=$(stat -c %s "$output")
# The output is the three relations (a header, N rows and an empty line each) and the result.
header_line=$(grep -n '^result(' "$output" | tail -n 1 || true)
[ "${header_line#*:}" = "$expected_header" ] || die "the output's result header is '${header_line#*:}', expected '$expected_header'"
[ "$(tail -c 2 "$output" | od -An -c | tr -d ' ')" = '\n\n' ] || die "the output does not end with an empty line"
rows=$(($(wc -l <"$output") - ${header_line%%:*} - 1))
if [ $((rows * 100)) -lt $((n * 99)) ] || [ $((rows * 100)) -gt $((n * 101)) ]; then
  die "the result has $rows rows, more than 1% away from N = $n"
fi

# --- the record ----------------------------------------------------------------------------
seconds=$(report_field seconds "$work/peak")
anon_kib=$(report_field peak_rss_anon_kib "$work/peak")
hwm_kib=$(report_field vm_hwm_kib "$work/peak")
spilled=$(($(report_field wchar "$work/peak") - output_bytes))
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
revision=$(natjoin_revision)
anon_bound=$((limit_bytes + (64 << 20)))
{
  echo "**chain3, N = $(group "$n"), natjoin --memory-limit $limit**: $(date -u +%Y-%m-%d), natjoin revision $revision"
  echo
  echo "| | |"
  echo "|---|--:|"
  echo "| input | $(size "$input_bytes") ($(group "$input_bytes") bytes, $generation) |"
  echo "| output | $(size "$output_bytes"), $(group "$rows") result rows |"
  echo "| time | $(awk -v s="$seconds" 'BEGIN { printf "%.1f s (%.1f min)", s, s / 60 }') |"
  echo "| peak RssAnon | $(mib $((anon_kib * 1024))) MiB (target ≤ $(mib "$anon_bound") MiB:" \
    "$([ $((anon_kib * 1024)) -le "$anon_bound" ] && echo met || echo '**missed**')) |"
  echo "| peak VmHWM | $(mib $((hwm_kib * 1024))) MiB |"
  echo "| written besides the output | $(size "$spilled") |"
  echo "| throughput | $(awk -v b="$input_bytes" -v s="$seconds" 'BEGIN { printf "%.0f", b / 1048576 / s }') MiB of input per s |"
  echo
  echo "$(nproc) cores, $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) of memory;" \
    "load average at the end $(cut -d' ' -f1 /proc/loadavg)."
  echo
} | tee -a "$bench_dir/work/huge.md"
