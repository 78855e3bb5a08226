#!/usr/bin/env bash
# The memory budget and temporary files, one check per call:
#   spill_test.sh NATJOIN CHECK
# CHECK is one of
#   memory_limit_option   temp_dir_missing   temp_dir_read_only   temp_dir_full
#   signals_remove_temporary_files   anonymous_memory_within_budget
#   wide_rows_on_two_threads   one_row_relation_in_the_middle   long_values_repeated
#   one_row_relations_fold_linearly   keyed_relations_fold_linearly
#   input_shapes_within_budget   stated_need_suffices   star_writes_its_result_once
# Every check that spills lists the temporary directory's parent afterwards:
# nothing may be left in it. NATJOIN_SPILL_BLOCK_ROWS makes every join spill
# whatever its size, so that small inputs reach the temporary files.
# anonymous_memory_within_budget generates an input of $SPILL_INPUT_MIB MiB
# (default 256; 1024 for the full form) and runs it under --memory-limit
# $SPILL_LIMIT (default 64M; 128M for the full form).
set -u
natjoin=$(realpath "$1")
check=$2
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/wait_until.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait_until.sh"
work=$(mktemp -d)
mounted=
cleanup() {
  [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

fail() { echo "FAIL $check: $*"; exit 1; }
skip() { echo "skipped $check: $*"; exit 0; }
reason() { perl -MPOSIX -e "\$! = POSIX::$1; print \"\$!\""; }

expect_status() { [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1; stderr: $(head -c 300 stderr)"; }
expect_stderr() { [ "$(cat stderr)" = "$1" ] || fail "$2: stderr was '$(head -c 300 stderr)', expected '$1'"; }
expect_empty_directory() {
  [ -z "$(ls -A "$1")" ] || fail "$2: left behind in $1: $(ls -lAR "$1" | head -20)"
}

# A chain of three relations, ROWS rows each, whose joins give about ROWS
# rows: R(a int, b int), S(b int, c int), T(c int, d char).
chain_input() {
  awk -v rows="$1" -v seed="${2:-1}" 'BEGIN {
    srand(seed)
    printf "R,S,T\nthree relations, joined on b and then on c\n"
    printf "R(a int, b int)\n"
    for (i = 0; i < rows; i++) printf "%d,%d\n", i, int(rand() * rows)
    printf "\nS(b int, c int)\n"
    for (i = 0; i < rows; i++) printf "%d,%d\n", int(rand() * rows), int(rand() * rows)
    printf "\nT(c int, d char)\n"
    for (i = 0; i < rows; i++) printf "%d,d%x\n", int(rand() * rows), int(rand() * 1000000)
    printf "\n"
  }'
}

# The generated inputs of the checks below, written with the output the
# format's rules give for them (each relation echoed as it is, in name order
# already, then "result"): make_case NAME writes NAME.in and NAME.expected.
make_case() {
  python3 - "$1" <<'PYTHON'
import sys
name = sys.argv[1]
relations, result = [], None
if name == "wide_rows":
    # One row of a 10,000-byte value, a product with 20,000 rows, then a
    # join on them: every result row is 10 KB wide.
    wide = "v" * 10000
    relations = [("R(a int, v t)", [f"1,{wide}"]),
                 ("S(b int)", [str(i) for i in range(20000)]),
                 ("T(b int, c t)", [f"{i},c{i}" for i in range(20000)])]
    result = ("result(a int, b int, c t, v t)", [f"1,{i},c{i},{wide}" for i in range(20000)])
elif name == "one_row_middle":
    # A product of 500,000 rows with a relation of 100 attributes and one
    # row, then a join that keeps one of them.
    names = [f"b{i:03}" for i in range(100)]
    relations = [("A(a int)", [str(i) for i in range(500000)]),
                 ("B(" + ", ".join(f"{n} int" for n in names) + ")", [",".join(str(i) for i in range(100))]),
                 ("C(a int, z t)", ["7,zz"])]
    result = ("result(a int, " + ", ".join(f"{n} int" for n in names) + ", z t)",
              ["7," + ",".join(str(i) for i in range(100)) + ",zz"])
elif name == "long_values":
    # Sixteen values of 4,100 bytes (kept whole) joined into 350,000 rows,
    # then a join that keeps one of them.
    longs = [chr(ord("a") + i) * 4100 for i in range(16)]
    names = [f"v{i:02}" for i in range(16)]
    relations = [("S(k int, w t)", [f"1,w{i}" for i in range(350000)]),
                 ("R(k int, " + ", ".join(f"{n} t" for n in names) + ")", ["1," + ",".join(longs)]),
                 ("T(w t, z t)", ["w5,zz"])]
    result = ("result(k int, " + ", ".join(f"{n} t" for n in names) + ", w t, z t)",
              ["1," + ",".join(longs) + ",w5,zz"])
elif name == "many_one_row":
    # 20,000 one-row relations without a common attribute.
    count = 20000
    relations = [(f"R{i}(a{i} c)", ["1"]) for i in range(count)]
    ordered = sorted(f"a{i}" for i in range(count))
    result = ("result(" + ", ".join(f"{n} c" for n in ordered) + ")", [",".join("1" for _ in ordered)])
elif name in ("keyed_before", "keyed_after"):
    # 20,000 relations of three rows, each sharing the key k with the
    # running result and adding one attribute, named before k or after it;
    # each relation lists its keys in another order. Every row of the
    # running result matches one row of each relation.
    count, keys = 20000, 3
    prefix = "a" if name == "keyed_before" else "x"
    names = [f"{prefix}{i:05}" for i in range(count)]
    relations = []
    for i, attribute in enumerate(names):
        before = attribute < "k"
        items = [f"{attribute} t", "k int"] if before else ["k int", f"{attribute} t"]
        order = [(r + i) % keys + 1 for r in range(keys)]
        rows = [f"v{i}_{key},{key}" if before else f"{key},v{i}_{key}" for key in order]
        relations.append((f"R{i}(" + ", ".join(items) + ")", rows))
    # The result: every name in name order, and one row per key in the
    # first relation's order, each taking every relation's value for it.
    ordered = sorted(names + ["k"])
    result = ("result(" + ", ".join("k int" if n == "k" else f"{n} t" for n in ordered) + ")",
              [",".join(str(key) if n == "k" else f"v{int(n[1:])}_{key}" for n in ordered)
               for key in range(1, keys + 1)])
elif name == "star":
    # A star: F of 20,000 rows, then 100 relations of 200 rows each joined
    # with it on k, each adding one attribute. Every row of F matches one row
    # of each relation.
    count, keys = 100, 200
    relations = [("F(k int, v t)", [f"{i % keys},v{i}" for i in range(20000)])]
    relations += [(f"D{j}(d{j:03} t, k int)", [f"x{j}_{key},{key}" for key in range(keys)])
                  for j in range(count)]
    result = ("result(" + "".join(f"d{j:03} t, " for j in range(count)) + "k int, v t)",
              ["".join(f"x{j}_{i % keys}," for j in range(count)) + f"{i % keys},v{i}"
               for i in range(20000)])
command = ",".join(header.split("(")[0] for header, _ in relations)
text = command + "\n\n" + "".join(header + "\n" + "".join(row + "\n" for row in rows) + "\n"
                                   for header, rows in relations)
with open(name + ".in", "w") as out:
    out.write(text)
with open(name + ".expected", "w") as out:
    out.write(text + result[0] + "\n" + "".join(row + "\n" for row in result[1]) + "\n")
PYTHON
}

# The inputs of input_shapes_within_budget, whose headers or whose reading
# once took memory the budget did not see: make_shape NAME writes NAME.in.
make_shape() {
  python3 - "$1" <<'PYTHON'
import random, sys
name = sys.argv[1]
with open(name + ".in", "w") as out:
    if name == "commas":
        # A header of 10,000 commas: 5,000 attributes, each named by the
        # rest of the header (25 MB of names in an input of 10 KB).
        out.write("R\n\nR(" + "," * 10000 + "\n1\n\n")
    elif name == "items":
        # 1,000,000 items ", " (all of them the one attribute ","), each of
        # them odd.
        out.write("R\n\nR(" + ", " * 1000000 + ")\n1\n\n")
    elif name.startswith("one_row_"):
        # One-row relations, each adding an attribute.
        count = int(name[len("one_row_"):])
        out.write(",".join(f"R{i}" for i in range(count)) + "\n\n")
        out.write("".join(f"R{i}(a{i} c)\n1\n\n" for i in range(count)))
    elif name == "pipe":
        # 50 MB of rows read from a pipe, joined with a relation of ten.
        random.seed(1)
        out.write("R,S\n\nR(a int, b int)\n")
        out.write("".join(f"{i},{random.randrange(1000000)}\n" for i in range(3600000)))
        out.write("\nS(b int, c t)\n")
        out.write("".join(f"{b},c{b}\n" for b in range(0, 1000000, 100000)))
        out.write("\n")
PYTHON
}

# The inputs of input_shapes_within_budget in every input format:
# make_formats NAME writes NAME.in and, for each of its relations R,
# NAME.R.csv and NAME.R.tsv.
make_formats() {
  case $1 in
  rows)
    awk 'BEGIN { srand(1); for (i = 0; i < 5000000; i++) printf "%d,%d\n", i, int(rand() * 1000000) }' >"$1.R.rows"
    awk 'BEGIN { for (b = 0; b < 1000000; b += 100000) printf "%d,c%d\n", b, b }' >"$1.S.rows"
    { printf 'R,S\n\nR(a int, b int)\n'; cat "$1.R.rows"; printf '\nS(b int, c t)\n'; cat "$1.S.rows"; printf '\n'; } >"$1.in"
    for relation in R:a,b S:b,c; do
      { echo "${relation#*:}"; cat "$1.${relation%%:*}.rows"; } >"$1.${relation%%:*}.csv"
      tr , '\t' <"$1.${relation%%:*}.csv" >"$1.${relation%%:*}.tsv"
      rm "$1.${relation%%:*}.rows"
    done
    ;;
  value)
    # A value of 40 MB with a " every kilobyte, which every output format
    # quotes, and CSV and TSV files hold in a quoted field, each " doubled.
    python3 - "$1" <<'PYTHON'
import sys
name = sys.argv[1]
value = ("x" * 1023 + '"') * 40000
with open(name + ".in", "w") as out:
    out.write("R,S\n\nR(a int, v t)\n1," + value + "\n2,y\n\nS(a int)\n1\n2\n\n")
quoted = '"' + value.replace('"', '""') + '"'
for suffix, delimiter in (("csv", ","), ("tsv", "\t")):
    with open(f"{name}.R.{suffix}", "w") as out:
        out.write(f"a{delimiter}v\n1{delimiter}{quoted}\n2{delimiter}y\n")
    with open(f"{name}.S.{suffix}", "w") as out:
        out.write("a\n1\n2\n")
PYTHON
    ;;
  esac
}

# within_budget NAME LIMIT THREADS: runs NAME.in under --memory-limit LIMIT on
# THREADS threads; the output must be NAME.expected and the run's anonymous
# memory within the budget plus 32 MiB.
within_budget() {
  local name=$1 limit=$2 threads=$3
  python3 "$top/tests/peak_anon.py" --report "$name.report" -- "$natjoin" --threads "$threads" \
    --memory-limit "$limit" --temp-dir temp "$name.in" "$name.out" </dev/null 2>stderr
  status=$?
  expect_status 0 "$name under $limit on $threads threads"
  cmp -s "$name.expected" "$name.out" || fail "$name under $limit on $threads threads: the output differs from the expected one"
  expect_empty_directory temp "$name"
  local peak_kib limit_kib
  peak_kib=$(sed -E 's/.*peak_rss_anon_kib=([0-9]+).*/\1/' "$name.report")
  limit_kib=$(( ${limit%M} * 1024 ))
  echo "$name under $limit on $threads threads: $(cat "$name.report")"
  [ "$peak_kib" -le $((limit_kib + 32 * 1024)) ] ||
    fail "$name under $limit on $threads threads: peak anonymous memory $peak_kib KiB is over the budget plus 32 MiB"
  rm -f "$name.out"
}

# mount_tmpfs DIR OPTIONS: a small file system of its own at DIR, when this
# machine lets the test mount one.
mount_tmpfs() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o "$2" natjoin-test "$1" 2>/dev/null; then
    mounted=$1
    return 0
  fi
  return 1
}

case $check in
memory_limit_option)
  chain_input 50 >input
  "$natjoin" input expected </dev/null 2>stderr || fail "the run without a limit failed: $(cat stderr)"
  for value in "" abc 12XB 1.5 -1 1P 18446744073709551616 16777216T; do
    "$natjoin" --memory-limit "$value" input output </dev/null >stdout 2>stderr
    status=$?
    expect_status 2 "--memory-limit '$value'"
    expect_stderr "natjoin: --memory-limit takes a size such as 512M, 512MB or 1.5G, not '$value'" "--memory-limit '$value'"
    [ ! -e output ] || fail "--memory-limit '$value': the output was created"
  done
  "$natjoin" input output --memory-limit </dev/null >stdout 2>stderr
  status=$?
  expect_status 2 "--memory-limit after the paths, without a value"
  expect_stderr "natjoin: option '--memory-limit' needs a value
Try 'natjoin --help' for more information." "--memory-limit after the paths"
  "$natjoin" --memory-limit </dev/null >stdout 2>stderr
  status=$?
  expect_status 2 "--memory-limit without a value"
  expect_stderr "natjoin: option '--memory-limit' needs a value
Try 'natjoin --help' for more information." "--memory-limit without a value"
  # Below the buffers' own size nothing runs, and nothing is touched: a
  # value not taken, as any other.
  for value in 4K 1000 0 2047K; do
    echo keep >output
    "$natjoin" --memory-limit "$value" input output </dev/null >stdout 2>stderr
    status=$?
    expect_status 2 "--memory-limit $value"
    expect_stderr "natjoin: --memory-limit takes a size of at least 2M, not '$value'" "--memory-limit $value"
    [ "$(cat output)" = keep ] || fail "--memory-limit $value: the output was changed"
  done
  # A right operand whose one row is wider than a block may take: found
  # part way through. A regular OUTPUT is as it was; standard output holds
  # what was written by then, and a second line says so.
  {
    printf 'S,R\n\nS(a0 int)\n1\n\nR('
    awk 'BEGIN { for (i = 0; i < 60000; i++) printf "%sa%d int", (i ? ", " : ""), i; print ")" }'
    printf '1\n\n'
  } >wide
  echo keep >output
  NATJOIN_SPILL_BLOCK_ROWS=1 "$natjoin" --memory-limit 2M wide output </dev/null >stdout 2>stderr
  status=$?
  expect_status 1 "a row wider than a block"
  grep -Eq "^natjoin: --memory-limit 2M is too small for this input \(it needs at least [0-9]+M\)$" stderr ||
    fail "a row wider than a block: stderr was '$(cat stderr)'"
  [ "$(wc -l <stderr)" -eq 1 ] || fail "a row wider than a block: more than one line"
  [ "$(cat output)" = keep ] || fail "a row wider than a block: the output was changed"
  [ -z "$(ls -A | grep natjoin)" ] || fail "a row wider than a block: left $(ls -A | grep natjoin)"
  NATJOIN_SPILL_BLOCK_ROWS=1 "$natjoin" --memory-limit 2M wide - </dev/null >stdout 2>stderr
  status=$?
  expect_status 1 "a row wider than a block, to standard output"
  [ "$(sed -n 2p stderr)" = "natjoin: 'standard output' holds only the part written before" ] ||
    fail "a row wider than a block: no second line naming standard output: '$(cat stderr)'"
  [ "$(wc -l <stderr)" -eq 2 ] || fail "a row wider than a block, to standard output: more than two lines"
  # Every accepted form gives the same bytes, spilled or not.
  mkdir temp
  for form in "--memory-limit 2M" "--memory-limit=2048K" "--memory-limit 1g" "--memory-limit=3145728"; do
    # shellcheck disable=SC2086
    NATJOIN_SPILL_BLOCK_ROWS=3 "$natjoin" $form --temp-dir temp input output </dev/null >stdout 2>stderr
    status=$?
    expect_status 0 "$form"
    cmp -s expected output || fail "$form: the output differs from the run without a limit"
    expect_empty_directory temp "$form"
  done
  # --explain names what each step spills.
  NATJOIN_SPILL_BLOCK_ROWS=3 "$natjoin" --memory-limit 2M --temp-dir temp --explain input >stdout 2>stderr
  status=$?
  expect_status 0 "--explain"
  [ "$(grep -c '; spills [0-9]* bytes to disk$' stdout)" -eq 3 ] || fail "--explain: $(cat stdout)"
  "$natjoin" --temp-dir "" input output </dev/null >stdout 2>stderr
  status=$?
  expect_status 2 "--temp-dir ''"
  expect_stderr "natjoin: --temp-dir takes a directory, not ''" "--temp-dir ''"
  ;;
temp_dir_missing)
  chain_input 50 >input
  cp input input.orig
  for how in option environment; do
    if [ $how = option ]; then
      NATJOIN_SPILL_BLOCK_ROWS=2 "$natjoin" --temp-dir "$work/missing" input output </dev/null >stdout 2>stderr
    else
      TMPDIR=$work/missing NATJOIN_SPILL_BLOCK_ROWS=2 "$natjoin" input output </dev/null >stdout 2>stderr
    fi
    status=$?
    expect_status 1 "$how"
    expect_stderr "natjoin: cannot use '$work/missing' for temporary files: $(reason ENOENT)" "$how"
    cmp -s input input.orig || fail "$how: the input was changed"
    [ ! -e "$work/missing" ] || fail "$how: the missing directory was made"
  done
  ;;
temp_dir_read_only)
  chain_input 50 >input
  if mount_tmpfs "$work/read-only" ro,size=64k; then
    :
  elif [ "$(id -u)" -ne 0 ]; then
    mkdir read-only && chmod a-w read-only
  else
    skip "running as root without a way to mount a read-only file system"
  fi
  NATJOIN_SPILL_BLOCK_ROWS=2 "$natjoin" --temp-dir "$work/read-only" input output </dev/null >stdout 2>stderr
  status=$?
  expect_status 1 "read-only"
  grep -Eq "^natjoin: cannot use '$work/read-only' for temporary files: ($(reason EROFS)|$(reason EACCES))$" stderr ||
    fail "read-only: stderr was '$(cat stderr)'"
  [ "$(wc -l <stderr)" -eq 1 ] || fail "read-only: more than one line"
  expect_empty_directory "$work/read-only" "read-only"
  ;;
temp_dir_full)
  # The temporary files fill their file system part way through a join.
  chain_input 20000 >input
  "$natjoin" input expected </dev/null 2>stderr || fail "the run without a limit failed"
  if mount_tmpfs "$work/small" size=256k; then
    NATJOIN_SPILL_BLOCK_ROWS=1000 "$natjoin" --temp-dir "$work/small" input output </dev/null >stdout 2>stderr
    status=$?
    expect_status 1 "full"
    grep -Eq "^natjoin: cannot write temporary file '$work/small/natjoin-[A-Za-z0-9]{6}/spill-[0-9]+': $(reason ENOSPC)$" stderr ||
      fail "full: stderr was '$(cat stderr)'"
    expect_empty_directory "$work/small" "full"
  fi
  # Without a file system to fill, the file size limit stands in for it:
  # short values take 8 bytes each on disk, so the relation's temporary
  # file outgrows the limit long before the output does.
  {
    printf 'R,S\n\nR(a int, b int)\n'
    awk 'BEGIN { for (i = 0; i < 200000; i++) printf "%d,%d\n", i % 10, i % 7 }'
    printf '\nS(b int, c int)\n0,0\n\n'
  } >input
  mkdir temp
  (trap '' XFSZ; ulimit -f 2048; NATJOIN_SPILL_BLOCK_ROWS=1000 exec "$natjoin" --temp-dir "$work/temp" input output </dev/null >stdout 2>stderr)
  status=$?
  expect_status 1 "file size limit"
  grep -Eq "^natjoin: cannot write temporary file '$work/temp/natjoin-[A-Za-z0-9]{6}/spill-[0-9]+': $(reason EFBIG)$" stderr ||
    fail "file size limit: stderr was '$(cat stderr)'"
  expect_empty_directory temp "file size limit"
  ;;
signals_remove_temporary_files)
  # A signal in the middle of a spilling join removes the temporary
  # directory and then ends the run as the signal does.
  # Blocks of 500 rows make the joins take seconds.
  chain_input 1000000 >input
  mkdir temp
  for signal in TERM INT HUP; do
    # The shell starts background commands with SIGINT ignored; the run
    # gets the signals' default handling, as from a terminal.
    env --default-signal="$signal" NATJOIN_SPILL_BLOCK_ROWS=500 "$natjoin" --threads 1 --temp-dir temp input output </dev/null >stdout 2>stderr &
    pid=$!
    made() { [ -n "$(ls -A temp)" ]; }
    wait_until made || fail "$signal: no temporary directory appeared"
    # The directory is the run's own, and its files (gone from it, open
    # still) are the user's alone.
    directory=$(ls -d temp/natjoin-*)
    [ "$(stat -c %a "$directory")" = 700 ] || fail "$signal: $directory has mode $(stat -c %a "$directory")"
    temporary_files() {
      for descriptor in /proc/$pid/fd/*; do
        case $(readlink "$descriptor") in
        "$work/$directory"/*) echo "$descriptor" ;;
        esac
      done
    }
    # The run opens its first temporary file a while after it makes the
    # directory: how long depends on the machine's load.
    temporary_file_open() { [ -n "$(temporary_files)" ]; }
    wait_until temporary_file_open || fail "$signal: no temporary file was open"
    for descriptor in $(temporary_files); do
      [ "$(stat -L -c %a "$descriptor")" = 600 ] ||
        fail "$signal: $(readlink "$descriptor") has mode $(stat -L -c %a "$descriptor")"
    done
    kill -s "$signal" $pid
    wait $pid
    status=$?
    expect_status $((128 + $(kill -l "$signal"))) "SIG$signal"
    [ ! -s stderr ] || fail "SIG$signal: stderr was '$(cat stderr)'"
    expect_empty_directory temp "SIG$signal"
  done
  ;;
anonymous_memory_within_budget)
  # The output under a budget is the output without one, and the run's
  # anonymous memory (not the mapped input, which is page cache) stays
  # within the budget plus 32 MiB.
  mib=${SPILL_INPUT_MIB:-256}
  limit=${SPILL_LIMIT:-64M}
  # About 14 bytes a row in each of the three relations.
  chain_input $((mib * 1024 * 1024 / 42)) >input
  mkdir temp
  python3 "$top/tests/peak_anon.py" --report unlimited.report -- "$natjoin" input expected </dev/null 2>stderr ||
    fail "the run without a limit failed: $(cat stderr)"
  expected=$(sha256sum <expected)
  rm expected
  python3 "$top/tests/peak_anon.py" --report limited.report -- "$natjoin" --memory-limit "$limit" --temp-dir temp input output </dev/null 2>stderr
  status=$?
  expect_status 0 "--memory-limit $limit"
  [ "$(sha256sum <output)" = "$expected" ] || fail "--memory-limit $limit: the output differs from the run without a limit"
  expect_empty_directory temp "--memory-limit $limit"
  peak_kib=$(sed -E 's/.*peak_rss_anon_kib=([0-9]+).*/\1/' limited.report)
  limit_kib=$(python3 -c "
import sys
text = sys.argv[1]
units = {'K': 1, 'M': 1024, 'G': 1024 ** 2, 'T': 1024 ** 3}
print(int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text) // 1024)" "$limit")
  echo "input $(stat -c %s input) bytes; without a limit: $(cat unlimited.report); under $limit: $(cat limited.report)"
  [ "$peak_kib" -le $((limit_kib + 32 * 1024)) ] ||
    fail "peak anonymous memory $peak_kib KiB is over the budget $limit plus 32 MiB"
  ;;
wide_rows_on_two_threads)
  # Result rows of 10 KB written in pieces on several threads: the pieces
  # held at once are sized by the rows' width, not only their count.
  mkdir temp
  make_case wide_rows
  for threads in 1 2 7; do within_budget wide_rows 16M $threads; done
  ;;
one_row_relation_in_the_middle)
  # A product with one row repeats that row's values into every row: as one
  # value per column, not a copy per row.
  mkdir temp
  make_case one_row_middle
  for threads in 1 2; do within_budget one_row_middle 16M $threads; done
  ;;
long_values_repeated)
  # Values kept whole, repeated by a join into 350,000 rows, are held once.
  mkdir temp
  make_case long_values
  for threads in 1 2; do within_budget long_values 32M $threads; done
  ;;
one_row_relations_fold_linearly)
  # Each step of a fold of 20,000 one-row relations costs what the step
  # adds, not what was joined before it: a run quadratic in the number of
  # attributes takes ten seconds and more here, a linear one a fraction of
  # one, well within the 5 s of processor time allowed (processor time, not
  # the clock's: a loaded machine gives the run less of every second).
  make_case many_one_row
  (ulimit -S -t 5; exec "$natjoin" many_one_row.in many_one_row.out </dev/null 2>stderr)
  status=$?
  expect_status 0 "20,000 one-row relations"
  cmp -s many_one_row.expected many_one_row.out || fail "20,000 one-row relations: the output differs from the expected one"
  ;;
keyed_relations_fold_linearly)
  # A fold of 20,000 relations joined on one key, each adding one attribute,
  # named before the key or after it: each step costs what its relation
  # adds, not the attributes joined before it. A run quadratic in the number
  # of attributes takes minutes here, a linear one a fraction of a second;
  # 20 s of processor time (on every thread together) only guards against
  # the former.
  for name in keyed_before keyed_after; do
    make_case "$name"
    for threads in 1 8; do
      (ulimit -S -t 20; exec "$natjoin" --threads "$threads" "$name.in" "$name.out" </dev/null 2>stderr)
      status=$?
      expect_status 0 "$name on $threads threads"
      cmp -s "$name.expected" "$name.out" || fail "$name on $threads threads: the output differs from the expected one"
      rm -f "$name.out"
    done
  done
  ;;
star_writes_its_result_once)
  # The star of make_case under budgets that put the running result on disk
  # part way: the relations after that are small, and are joined with it in
  # one pass that writes the output. The temporary bytes (all the run writes
  # less its output) stay below twice the output; a run that writes the
  # running result anew at every step on disk writes 15 to 50 times it.
  [ -r /proc/self/io ] || skip "no /proc/self/io to count the bytes written"
  make_case star
  mkdir temp
  for limit in 4M 8M; do
    written=$(python3 - "$natjoin" -q --memory-limit "$limit" --temp-dir temp star.in star.out <<'PYTHON' 2>stderr
import subprocess, sys
def written():
    # A child's writes count in its parent's once it is waited for.
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("wchar:"))
before = written()
status = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL).returncode
print(written() - before if status == 0 else f"status {status}")
PYTHON
    )
    case $written in
    '' | *[!0-9]*) fail "under $limit: the run failed ($written): $(head -c 300 stderr)" ;;
    esac
    cmp -s star.expected star.out || fail "under $limit: the output differs from the expected one"
    output=$(stat -c %s star.out)
    temporary=$((written - output))
    [ "$temporary" -lt $((2 * output)) ] ||
      fail "under $limit: $temporary temporary bytes written for an output of $output bytes"
    echo "under $limit: $temporary temporary bytes for an output of $output"
    rm -f star.out
  done
  expect_empty_directory temp "star"
  ;;
input_shapes_within_budget)
  # Headers whose names, items and findings grow with the input, a fold
  # whose result gathers an attribute from each relation, and a stream read
  # from a pipe: each run's anonymous memory stays within the budget plus
  # 32 MiB, and it gives the output of the run without a limit or, when what
  # cannot go to disk (the attributes) does not fit the budget, ends with
  # the budget's own message.
  mkdir temp
  while read -r name limit expect; do
    make_shape "$name"
    if [ "$expect" = same ]; then
      "$natjoin" -q "$name.in" "$name.expected" </dev/null 2>stderr ||
        fail "$name: the run without a limit failed: $(head -c 300 stderr)"
      expected=$(sha256sum <"$name.expected")
      rm "$name.expected"
    fi
    if [ "$name" = pipe ]; then
      cat "$name.in" | python3 "$top/tests/peak_anon.py" --report "$name.report" -- \
        "$natjoin" -q --memory-limit "$limit" --temp-dir temp - "$name.out" 2>stderr
    else
      python3 "$top/tests/peak_anon.py" --report "$name.report" -- \
        "$natjoin" -q --memory-limit "$limit" --temp-dir temp "$name.in" "$name.out" \
        </dev/null 2>stderr
    fi
    status=$?
    echo "$name under $limit: $(cat "$name.report")"
    if [ "$expect" = same ]; then
      expect_status 0 "$name under $limit"
      [ "$(sha256sum <"$name.out")" = "$expected" ] ||
        fail "$name under $limit: the output differs from the run without a limit"
    else
      expect_status 1 "$name under $limit"
      too_small="^natjoin: --memory-limit $limit is too small for this input"
      grep -Eq "$too_small \(it needs at least [0-9]+M\)$" stderr ||
        fail "$name under $limit: stderr was '$(head -c 300 stderr)'"
      [ ! -e "$name.out" ] || fail "$name under $limit: the output was made"
    fi
    expect_empty_directory temp "$name under $limit"
    peak_kib=$(sed -E 's/.*peak_rss_anon_kib=([0-9]+).*/\1/' "$name.report")
    [ "$peak_kib" -le $(( (${limit%M} + 32) * 1024 )) ] ||
      fail "$name under $limit: peak anonymous memory $peak_kib KiB is over the budget plus 32 MiB"
    rm -f "$name.in" "$name.out"
  done <<'SHAPES'
commas 8M same
items 2M same
one_row_20000 8M same
one_row_200000 2M too_small
pipe 2M same
SHAPES
  # The same budget for every input and output format and thread count:
  # each shape in the text format, written as text and as CSV, and as CSV
  # and TSV files, on 1, 4 and 8 threads under 2M, within the budget plus
  # 32 MiB of anonymous memory, and on 8 threads under a limit on address
  # space of the mapped input and 64 MiB, with the bytes of the run without
  # a limit.
  # rows: 5,000,000 rows (76 MB) joined with a relation of ten; value: a
  # value of 40 MB, written within quotes, read from CSV and TSV files with
  # its quotes doubled.
  make_formats rows
  make_formats value
  while read -r name format; do
    case $format in
    text) files=("$name.in") inputs=("$name.in") ;;
    to_csv) files=("$name.in") inputs=(--to csv "$name.in") ;;
    *) files=("$name".*."$format") inputs=(--"$format" "${files[@]}") ;;
    esac
    "$natjoin" -q "${inputs[@]}" -o "$name.expected" </dev/null 2>stderr ||
      fail "$name ($format): the run without a limit failed: $(head -c 300 stderr)"
    expected=$(sha256sum <"$name.expected")
    rm "$name.expected"
    input_kib=$(du -ck "${files[@]}" | tail -1 | cut -f1)
    for threads in 1 4 8; do
      what="$name ($format) on $threads threads"
      python3 "$top/tests/peak_anon.py" --report "$name.report" -- \
        "$natjoin" -q -t "$threads" --memory-limit 2M --temp-dir temp "${inputs[@]}" -o "$name.out" \
        </dev/null 2>stderr
      status=$?
      echo "$what under 2M: $(cat "$name.report")"
      expect_status 0 "$what under 2M"
      [ "$(sha256sum <"$name.out")" = "$expected" ] || fail "$what under 2M: the output differs from the run without a limit"
      peak_kib=$(sed -E 's/.*peak_rss_anon_kib=([0-9]+).*/\1/' "$name.report")
      [ "$peak_kib" -le $(( (2 + 32) * 1024 )) ] ||
        fail "$what under 2M: peak anonymous memory $peak_kib KiB is over the budget plus 32 MiB"
      rm -f "$name.out"
      # Under the limit on address space, the most threads.
      [ "$threads" -eq 8 ] || continue
      (ulimit -c 0; ulimit -v $((input_kib + 65536)); exec "$natjoin" -q -t "$threads" --temp-dir temp \
        "${inputs[@]}" -o "$name.out" </dev/null 2>stderr)
      status=$?
      expect_status 0 "$what under ulimit -v $((input_kib + 65536))"
      [ "$(sha256sum <"$name.out")" = "$expected" ] ||
        fail "$what under ulimit -v: the output differs from the run without a limit"
      rm -f "$name.out"
      expect_empty_directory temp "$what"
    done
  done <<'FORMATS'
rows text
rows to_csv
rows csv
rows tsv
value text
value to_csv
value csv
value tsv
FORMATS
  ;;
stated_need_suffices)
  # A budget too small names one that is enough: run again under the figure
  # the message names, the run goes through, with the bytes of the run
  # without a limit. Shapes: 40,000 distinct values of 4,200 bytes (kept
  # whole), left in memory where they fit or (with the knob) on disk from the
  # first row; a row of 60,000 attributes, wider than a block; two relations
  # of 60,000 rows of short values joined in blocks of one row; a header of
  # 20,000 commas (10,000 attributes, each named by the rest of the header).
  # Each in the text format and, but the commas, as CSV and TSV files (the
  # CSV header of the commas: 20,001 names), on 1 and on 8 threads.
  python3 - <<'PYTHON'
import random
random.seed(7)
def write(name, relations):
    """relations: (name, header names, rows of values); the text form and one
    CSV and one TSV file per relation."""
    with open(name + ".in", "w") as out:
        out.write(",".join(r for r, _, _ in relations) + "\n\n")
        for relation, names, rows in relations:
            out.write(relation + "(" + ", ".join(f"{n} t" for n in names) + ")\n")
            out.writelines(",".join(row) + "\n" for row in rows)
            out.write("\n")
    for suffix, delimiter in (("csv", ","), ("tsv", "\t")):
        for relation, names, rows in relations:
            with open(f"{name}.{relation}.{suffix}", "w") as out:
                out.write(delimiter.join(names) + "\n")
                out.writelines(delimiter.join(row) + "\n" for row in rows)
write("long_values", [("R", ["v"], [[("%08d" % row * 525)[:4200]] for row in range(40000)])])
write("wide_row", [("S", ["a0"], [["1"]]),
                   ("R", [f"a{at}" for at in range(60000)], [["1"] * 60000])])
rows = 60000
write("many_values", [("R", ["a", "b"], [[str(row), str(random.randrange(rows))] for row in range(rows)]),
                      ("S", ["b", "c"], [[str(random.randrange(rows)), str(row)] for row in range(rows)])])
write("wide_header", [("R", [f"a{at}" for at in range(20001)], [["1"] * 20001])])
with open("commas.in", "w") as out:
    out.write("R\n\nR(" + "," * 20000 + "\n1\n\n")
PYTHON
  mkdir temp
  #     input         format  block rows  limits, each too small
  cases='long_values   text    0           2M 4M
         long_values   text    1000        2M 6M
         wide_row      text    1           2M
         many_values   text    1           2M
         commas        text    0           2M 4M
         long_values   csv     0           2M
         long_values   tsv     1000        2M
         wide_row      csv     1           2M
         wide_row      tsv     0           2M
         many_values   csv     1           2M
         many_values   tsv     0           2M
         wide_header   csv     0           2M 6M'
  while read -r name format block_rows limits; do
    if [ "$format" = text ]; then
      inputs=("$name.in")
      outputs=(output)
    else
      inputs=(--"$format" "$name".*."$format")
      outputs=(-o output)
    fi
    expected="$name.$format.expected"
    "$natjoin" "${inputs[@]}" "${outputs[@]::${#outputs[@]}-1}" "$expected" </dev/null 2>stderr ||
      fail "$name ($format): the run without a limit failed: $(cat stderr)"
    for limit in $limits; do
      for threads in 1 8; do
        what="$name ($format) under $limit on $threads threads"
        [ "$block_rows" -eq 0 ] || what+=", every join in blocks of $block_rows rows"
        NATJOIN_SPILL_BLOCK_ROWS=$block_rows "$natjoin" -t "$threads" --memory-limit "$limit" --temp-dir temp "${inputs[@]}" "${outputs[@]}" </dev/null >stdout 2>stderr
        status=$?
        if [ "$status" -eq 0 ]; then
          # A limit that holds this shape on some thread count needs no figure.
          cmp -s "$expected" output || fail "$what: the output differs from the run without a limit"
          echo "$what: goes through"
          rm -f output
          continue
        fi
        expect_status 1 "$what"
        needed=$(sed -nE "s/^natjoin: --memory-limit $limit is too small for this input \(it needs at least ([0-9]+[KMGT]?)\)$/\1/p" stderr)
        [ -n "$needed" ] || fail "$what: stderr was '$(cat stderr)'"
        NATJOIN_SPILL_BLOCK_ROWS=$block_rows "$natjoin" -t "$threads" --memory-limit "$needed" --temp-dir temp "${inputs[@]}" "${outputs[@]}" </dev/null >stdout 2>stderr
        status=$?
        expect_status 0 "$what, then under the $needed it names"
        cmp -s "$expected" output || fail "$what, then under $needed: the output differs from the run without a limit"
        echo "$what: needs at least $needed, which does"
        rm -f output
      done
    done
    expect_empty_directory temp "$name"
  done <<<"$cases"
  ;;
*)
  fail "unknown check"
  ;;
esac
