#!/usr/bin/env bash
# Faults of the environment injected into real runs, one check per call:
#   fault_test.sh NATJOIN CHECK
# CHECK is one of
#   out_of_memory_reading_file   out_of_memory_reading_rows   out_of_memory_joining
#   output_streams_past_memory_limit   default_budget_within_address_space_limit
#   full_disk_during_run   file_size_limit   input_faults
#   export_file_size_limit   export_full_disk   export_signals
# The out-of-memory checks limit the address space with ulimit -v, which the
# sanitizers' shadow memory cannot live with: run them on a plain build.
# Expected outputs are generated here from the format's rules, never taken
# from natjoin.
set -u
natjoin=$(realpath "$1")
check=$2
# shellcheck source=tests/wait_until.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait_until.sh"
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL $check: $*"; exit 1; }
skip() { echo "skipped $check: $*"; exit 0; }

# The system's text for an errno name, as natjoin's messages quote it.
reason() { perl -MPOSIX -e "\$! = POSIX::$1; print \"\$!\""; }

expect_status() { [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1; stderr: $(head -c 300 stderr)"; }
expect_stderr() { [ "$(cat stderr)" = "$1" ] || fail "$2: stderr was '$(head -c 300 stderr)', expected '$1'"; }
expect_unchanged() { cmp -s "$1" "$1.orig" || fail "$2: $1 was changed"; }

# Address space for the out-of-memory checks: the tool itself needs a few
# MiB; each input below needs several times this much at one point.
memory_limit_kib=65536

# under_memory_limit [OPTION]... INPUT OUTPUT: runs natjoin with the
# address space limited and core dumps off.
under_memory_limit() {
  (ulimit -c 0; ulimit -v "$memory_limit_kib"; exec "$natjoin" "$@" </dev/null >stdout 2>stderr)
  status=$?
}
# The default budget keeps within the limit on address space, and a run
# that outgrows it goes to disk: the checks that run out of memory give a
# budget the limit cannot hold.
beyond_the_limit=(--memory-limit 1G)

# expect_out_of_memory WHAT: the run that just ended ran out of memory and
# said so, exiting 1 rather than aborting, and left its input alone.
expect_out_of_memory() {
  [ "$status" -lt 128 ] || fail "$1: killed by signal $((status - 128)) instead of reporting"
  expect_status 1 "$1"
  expect_stderr "natjoin: out of memory" "$1"
  [ -z "$(find . -maxdepth 1 -name 'core*' -print -quit)" ] || fail "$1: a core file was written"
  expect_unchanged input "$1"
}

# duplicate_key_relation NAME ATTRIBUTE ROWS FIRST: NAME(ATTRIBUTE int, k int)
# with ROWS rows that all have the key 1 and ATTRIBUTE counting from FIRST.
# ATTRIBUTE comes before k in name order, so the relation is written back as
# it stands.
duplicate_key_relation() {
  printf '%s(%s int, k int)\n' "$1" "$2"
  seq -f "%.0f,1" "$4" $(($4 + $3 - 1))
  printf '\n'
}

# export_input NAME R_ROWS S_ROWS: R(a int, b int) and S(b int, c int) with
# the given numbers of rows, the one's 01-R.csv and the other's 02-S.csv
# about 14 bytes a row.
export_input() {
  {
    printf 'R,S\n\nR(a int, b int)\n'; seq -f '%06.0f,7' 1 "$2"
    printf '\nS(b int, c int)\n'; seq -f '7,%06.0f' 1 "$3"; printf '\n'
  } >"$1"
}

# The files of a whole export of two relations R and S.
export_files='01-R.csv 02-S.csv join.json join.sql run-dask.py run-duckdb.sql run-postgres.sql run-sqlite.sql'

# prepare_export_directory STATE: out/sql absent, or there and empty (with
# a mode of its own); out holds nothing else.
prepare_export_directory() {
  rm -rf out && mkdir out
  if [ "$1" = empty ]; then
    mkdir out/sql && chmod 750 out/sql
    before=$(stat -c '%i %a' out/sql)
  fi
}

# expect_export_as_before STATE WHAT: a failed export left out/sql as it
# was (absent, or the same empty directory) and nothing else in out.
expect_export_as_before() {
  if [ "$1" = empty ]; then
    [ "$(ls -A out)" = sql ] || fail "$2: left beside the directory: $(ls -A out)"
    [ -z "$(ls -A out/sql)" ] || fail "$2: left in the directory: $(ls -A out/sql)"
    [ "$(stat -c '%i %a' out/sql)" = "$before" ] || fail "$2: the empty directory was replaced"
  else
    [ -z "$(ls -A out)" ] || fail "$2: left in its parent: $(ls -A out)"
  fi
}

case $check in
out_of_memory_reading_file)
  # Reading the file: 96 MiB of input cannot be held at all.
  truncate -s 96M input
  cp input input.orig
  under_memory_limit input output
  expect_out_of_memory "a 96 MiB input under 64 MiB"
  ;;
out_of_memory_reading_rows)
  # Reading the rows: the 40 MB file fits, its 20 million values do not.
  { printf 'R\n\nR(a int)\n'; yes 1 | head -n 20000000; } >input
  cp input input.orig
  under_memory_limit "${beyond_the_limit[@]}" input output
  expect_out_of_memory "20 million rows under 64 MiB"
  ;;
out_of_memory_joining)
  # The join: 3,000 rows with one key on either side make 9 million rows,
  # which are built because a third relation follows.
  {
    printf 'R,S,T\n\n'
    duplicate_key_relation R a 3000 1
    duplicate_key_relation S b 3000 1
    printf 'T(c int)\n1\n'
  } >input
  cp input input.orig
  under_memory_limit "${beyond_the_limit[@]}" input output
  expect_out_of_memory "a join of 9 million rows under 64 MiB"
  ;;
default_budget_within_address_space_limit)
  # With no --memory-limit, the budget is what the limit on address space
  # leaves (less the mapped input): the 20 million rows and the join of 9
  # million rows above, under the same limit, go to disk and give the bytes
  # of a run without the limit, with nothing left in the temporary
  # directory's parent.
  { printf 'R\n\nR(a int)\n'; yes 1 | head -n 20000000; } >rows
  {
    printf 'R,S,T\n\n'
    duplicate_key_relation R a 3000 1
    duplicate_key_relation S b 3000 1
    printf 'T(c int)\n1\n'
  } >join
  mkdir temp
  for input in rows join; do
    "$natjoin" "$input" expected </dev/null 2>stderr || fail "$input: the run without a limit failed"
    # -q: T makes a product on purpose, which a run warns of.
    TMPDIR=$work/temp under_memory_limit -q "$input" output
    expect_status 0 "$input under 64 MiB"
    [ ! -s stderr ] || fail "$input: unexpected stderr: $(head -c 300 stderr)"
    cmp -s expected output || fail "$input: the output differs from the run without a limit"
    [ -z "$(ls -A temp)" ] || fail "$input: left in the temporary directory: $(ls -A temp)"
  done
  ;;
output_streams_past_memory_limit)
  # The output: the last join is written as it is found, so its 9 million
  # rows (108 MB of text, and more than the limit in memory if they were
  # built first) pass through the output buffer.
  {
    printf 'R,S\n\n'
    duplicate_key_relation R a 3000 1000
    duplicate_key_relation S b 3000 5000
  } >input
  cp input input.orig
  {
    cat input
    printf 'result(a int, b int, k int)\n'
    awk 'BEGIN { for (a = 1000; a < 4000; ++a) for (b = 5000; b < 8000; ++b) printf "%d,%d,1\n", a, b }'
    printf '\n'
  } >expected
  under_memory_limit input output
  expect_status 0 "an output of 108 MB under 64 MiB"
  [ ! -s stderr ] || fail "unexpected stderr: $(head -c 300 stderr)"
  cmp -s expected output || fail "the output differs from the expected 9 million rows"
  expect_unchanged input "an output of 108 MB under 64 MiB"
  ;;
full_disk_during_run)
  # A full disk at the first write, which comes while rows are still being
  # written (the output is larger than the output buffer).
  [ -w /dev/full ] || skip "no /dev/full"
  { printf 'R\n\nR(a int)\n'; seq 100000 400000; } >input
  cp input input.orig
  "$natjoin" input /dev/full </dev/null >stdout 2>stderr
  status=$?
  expect_status 1 "/dev/full"
  expect_stderr "natjoin: cannot write '/dev/full': $(reason ENOSPC)" "/dev/full"
  expect_unchanged input "/dev/full"
  # The same while the last join is written in pieces on several threads:
  # the failure comes on whichever thread writes, and reads the same.
  # (A product of 2,000 by 2,000 rows: the echo fits in the output buffer, so
  # the first write is one of the join's pieces.)
  { printf 'R,S\n\nR(a int)\n'; seq 1 2000; printf '\nS(b int)\n'; seq 1 2000; printf '\n'; } >input
  cp input input.orig
  for threads in 1 4; do
    "$natjoin" --threads "$threads" input /dev/full </dev/null >stdout 2>stderr
    status=$?
    expect_status 1 "--threads $threads, /dev/full"
    expect_stderr "natjoin: cannot write '/dev/full': $(reason ENOSPC)" "--threads $threads, /dev/full"
    expect_unchanged input "--threads $threads, /dev/full"
  done
  ;;
file_size_limit)
  # The disk fills part way: ulimit -f. natjoin ignores SIGXFSZ itself (the
  # signal keeps its default here, which would end the run unseen), so the
  # write which crosses the limit comes back short and the next one fails
  # with EFBIG. Every case writes one relation R(a int) of ROWS rows of six
  # digits, so the output is 28 + 14 * ROWS bytes. Limits are in KiB.
  trap - XFSZ
  message="natjoin: cannot write 'out': $(reason EFBIG)"
  #     name                                   rows    limit  status
  cases='exactly_at_the_limit                    7678    105    0
         fourteen_bytes_past_the_limit           7679    105    1
         short_write_at_the_final_flush          25000   105    1
         short_write_while_rows_are_written      300000  105    1
         first_flush_whole_a_later_one_short     300000  2048   1'
  while read -r name rows limit expected_status; do
    { printf 'R\n\nR(a int)\n'; seq -f '%06.0f' 1 "$rows"; printf '\n'; } >input
    cp input input.orig
    {
      printf 'R\n\nR(a int)\n'; seq -f '%06.0f' 1 "$rows"
      printf '\nresult(a int)\n'; seq -f '%06.0f' 1 "$rows"; printf '\n'
    } >expected
    [ "$(wc -c <expected)" -eq $((28 + 14 * rows)) ] || fail "$name: the case is miscounted"
    # An old OUTPUT in place: replaced on success, byte for byte as it was
    # on a failure, with nothing left beside it.
    printf 'old output\n' >out
    cp out out.orig
    (ulimit -f "$limit"; exec "$natjoin" input out </dev/null >stdout 2>stderr)
    status=$?
    expect_status "$expected_status" "$name"
    expect_unchanged input "$name"
    if [ "$expected_status" -eq 0 ]; then
      [ ! -s stderr ] || fail "$name: unexpected stderr: $(cat stderr)"
      cmp -s expected out || fail "$name: the output differs from the expected"
    else
      expect_stderr "$message" "$name"
      cmp -s out.orig out || fail "$name: the old output was changed"
    fi
    [ -z "$(ls -A | grep '^\.out\.natjoin')" ] || fail "$name: left beside the output: $(ls -A)"
  done <<<"$cases"
  ;;
input_faults)
  # Input that cannot be read: one line naming the path and the system's
  # reason, exit status 1, and the output neither created nor emptied.
  printf 'R\n\nR(a int)\n1\n' >input
  mkdir folder
  printf 'R\n' >gone && rm gone
  printf 'R\n' >target && ln -s target dangling && rm target
  unreadable=
  if [ "$(id -u)" -ne 0 ]; then
    cp input locked && chmod 000 locked && unreadable=locked
    as_user=()
  elif command -v setpriv >/dev/null &&
    setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
    # root reads anything: the check runs as nobody.
    chmod 777 "$work"
    cp input locked && chmod 000 locked && unreadable=locked
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  else
    as_user=()
    echo "note: running as root without a way to drop rights; the unreadable file is not checked"
  fi
  #     path               errno
  cases="folder             EISDIR
         gone               ENOENT
         dangling           ENOENT
         input/inside       ENOTDIR
         /proc/self/mem     EIO"
  [ -z "$unreadable" ] || cases+=$'\n'"$unreadable EACCES"
  while read -r path errno; do
    [ "$path" != /proc/self/mem ] || [ -r /proc/self/mem ] || continue
    expected="natjoin: cannot read '$path': $(reason "$errno")"
    rm -f fresh
    "${as_user[@]}" "$natjoin" "$path" fresh </dev/null >stdout 2>stderr
    status=$?
    expect_status 1 "$path"
    expect_stderr "$expected" "$path"
    [ ! -e fresh ] || fail "$path: an output file was created"
    printf 'precious\n' >kept && chmod 666 kept
    "${as_user[@]}" "$natjoin" "$path" kept </dev/null >stdout 2>stderr
    status=$?
    expect_status 1 "$path, existing output"
    [ "$(cat kept)" = precious ] || fail "$path: the existing output was touched"
  done <<<"$cases"
  ;;
export_file_size_limit)
  # --export is whole or not there: a write that crosses the file size
  # limit (ulimit -f, in KiB; natjoin ignores SIGXFSZ) in the first file, a
  # later one or the last script leaves DIR as it was, absent or empty, and
  # nothing beside it. A run within the limit replaces an empty DIR, whose
  # mode it keeps.
  trap - XFSZ
  #     name               R rows  S rows  limit  failing file
  cases='first_relation     300000  10      100    01-R.csv
         second_relation    10      300000  100    02-S.csv
         last_script        10      10      4      run-dask.py
         within_the_limit   10      10      64     -'
  while read -r name r_rows s_rows limit file; do
    export_input input "$r_rows" "$s_rows"
    cp input input.orig
    for state in absent empty; do
      what="$name, DIR $state"
      prepare_export_directory "$state"
      (ulimit -f "$limit"; exec "$natjoin" --export out/sql input </dev/null >stdout 2>stderr)
      status=$?
      expect_unchanged input "$what"
      if [ "$file" = - ]; then
        expect_status 0 "$what"
        [ "$(ls -A out)" = sql ] || fail "$what: left beside the directory: $(ls -A out)"
        [ "$(cd out/sql && echo *)" = "$export_files" ] || fail "$what: wrote $(ls -A out/sql)"
        [ "$state" = absent ] || [ "$(stat -c %a out/sql)" = 750 ] ||
          fail "$what: the directory's mode became $(stat -c %a out/sql)"
      else
        expect_status 1 "$what"
        expect_stderr "natjoin: cannot write 'out/sql/$file': $(reason EFBIG)" "$what"
        expect_export_as_before "$state" "$what"
      fi
    done
  done <<<"$cases"
  ;;
export_full_disk)
  # A file system that fills part way through the first relation.
  [ "$(id -u)" -eq 0 ] || skip "mounting a small file system takes root"
  mkdir out
  mount -t tmpfs -o size=256k natjoin-test out 2>/dev/null || skip "cannot mount a tmpfs"
  trap 'umount "$work/out"; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
  export_input input 100000 10
  for state in absent empty; do
    rm -rf out/sql
    if [ "$state" = empty ]; then
      mkdir out/sql && chmod 750 out/sql
      before=$(stat -c '%i %a' out/sql)
    fi
    "$natjoin" --export out/sql input </dev/null >stdout 2>stderr
    status=$?
    expect_status 1 "full, DIR $state"
    expect_stderr "natjoin: cannot write 'out/sql/01-R.csv': $(reason ENOSPC)" "full, DIR $state"
    expect_export_as_before "$state" "full, DIR $state"
  done
  ;;
export_signals)
  # SIGTERM, SIGINT or SIGHUP while the first relation is being written
  # removes the directory beside DIR and then ends the run as the signal
  # does. 3,000,000 rows a relation take a second or more to write.
  export_input input 3000000 3000000
  for signal in TERM INT HUP; do
    for state in absent empty; do
      what="SIG$signal, DIR $state"
      prepare_export_directory "$state"
      # The shell starts background commands with SIGINT ignored; the run
      # gets the signals' default handling, as from a terminal.
      env --default-signal="$signal" "$natjoin" --export out/sql input </dev/null >stdout 2>stderr &
      pid=$!
      being_written() {
        [ -n "$(find out -mindepth 2 -name '.01-R.csv.natjoin-*' -print -quit 2>/dev/null)" ]
      }
      wait_until being_written || fail "$what: 01-R.csv was never being written"
      kill -s "$signal" $pid
      wait $pid
      status=$?
      expect_status $((128 + $(kill -l "$signal"))) "$what"
      [ ! -s stderr ] || fail "$what: stderr was '$(cat stderr)'"
      expect_export_as_before "$state" "$what"
    done
  done
  ;;
*)
  fail "unknown check"
  ;;
esac
echo "ok $check"
