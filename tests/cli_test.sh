#!/usr/bin/env bash
# The command line and the user's environment, one check per call:
#   cli_test.sh NATJOIN CHECK
# Each check runs the real binary and asserts its exit status, its stderr and
# what became of the files involved.
set -u
natjoin=$1
check=$2
top=$PWD
# shellcheck source=tests/wait_until.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait_until.sh"
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL $check: $*"; exit 1; }

# run ARGS...: runs natjoin with no standard input, keeping status and output.
run() {
  "$natjoin" "$@" </dev/null >stdout 2>stderr
  status=$?
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1; stderr: $(cat stderr)"; }
expect_stderr() {
  [ "$(cat stderr)" = "$1" ] || fail "stderr was '$(cat stderr)', expected '$1'"
}
expect_silent() { [ ! -s stderr ] || fail "unexpected stderr: $(cat stderr)"; }

printf 'R,S\n\nR(a int)\n1\n\nS(a int, b char)\n1,x\n\n' >input
printf 'R,S\n\nR(a int)\n1\n\nS(a int, b char)\n1,x\n\nresult(a int, b char)\n1,x\n\n' >expected
cp input input.orig

case $check in
no_arguments)
  run
  expect_status 2
  expect_stderr "natjoin: usage: natjoin [OPTION]... INPUT [OUTPUT]
Try 'natjoin --help' for more information."
  ;;
one_argument)
  # No OUTPUT: the output goes to standard output, and no file is made.
  run input
  expect_status 0
  expect_silent
  cmp -s expected stdout || fail "standard output differs: $(cat stdout)"
  [ "$(ls)" = "$(printf 'expected\ninput\ninput.orig\nstderr\nstdout')" ] || fail "a file was created: $(ls)"
  "$natjoin" input </dev/null 2>stderr | cat >piped
  cmp -s expected piped || fail "into a pipe: the bytes differ"
  ;;
help)
  for flag in --help -h; do
    run "$flag"
    expect_status 0
    expect_silent
    # GNU style: the usage lines first, the options in groups, the notes and
    # where the manual is last.
    [ "$(head -n 1 stdout)" = 'Usage: natjoin [OPTION]... INPUT [OUTPUT]' ] || fail "$flag: no usage first: $(head -n 1 stdout)"
    for group in Run: Output: Modes: 'Memory and threads:' Messages:; do
      grep -qxF "$group" stdout || fail "$flag: no group '$group'"
    done
    grep -q '^Exit status: .*--check: 1 when it lists a line' stdout || fail "$flag: exit statuses not described"
    [ "$(tail -n 1 stdout)" = 'Full documentation: man natjoin' ] || fail "$flag: last line: $(tail -n 1 stdout)"
  done
  ;;
help_to_a_full_disk)
  # What --help and --version print is their output: a write that fails is
  # a failure like any other.
  [ -w /dev/full ] || { echo "skipped: no /dev/full"; exit 0; }
  for flag in --help --version; do
    "$natjoin" "$flag" </dev/null >/dev/full 2>stderr
    status=$?
    expect_status 1
    expect_stderr "natjoin: cannot write 'standard output': $(perl -MPOSIX -e '$! = POSIX::ENOSPC; print "$!"')"
  done
  ;;
standard_streams)
  # "-" is standard input as INPUT and standard output as OUTPUT; a file
  # named "-" is reached as ./-.
  "$natjoin" - output <input 2>stderr
  status=$?
  expect_status 0
  cmp -s expected output || fail "INPUT -: the output differs"
  cat input | "$natjoin" - output 2>stderr
  status=$?
  expect_status 0
  cmp -s expected output || fail "INPUT - from a pipe: the output differs"
  "$natjoin" input - </dev/null >output 2>stderr
  status=$?
  expect_status 0
  cmp -s expected output || fail "OUTPUT -: standard output differs"
  [ ! -e ./- ] || fail "OUTPUT -: a file named - was made"
  "$natjoin" input - </dev/null 2>stderr | cat >piped
  cmp -s expected piped || fail "OUTPUT - into a pipe: the bytes differ"
  "$natjoin" --explain - <input >stdout 2>stderr
  status=$?
  expect_status 0
  grep -q '^result: 2 attributes, 1 row$' stdout || fail "--explain -: $(cat stdout)"
  cp input ./-
  "$natjoin" ./- output </dev/null 2>stderr
  status=$?
  expect_status 0
  cmp -s expected output || fail "./-: the output differs"
  # The same file on both sides, one of them a stream: nothing is changed.
  "$natjoin" - input <input >stdout 2>stderr
  status=$?
  expect_status 1
  expect_stderr "natjoin: cannot write 'input': it is the input file"
  cmp -s input input.orig || fail "INPUT - and OUTPUT the same file: the file was changed"
  "$natjoin" input - </dev/null >>input 2>stderr
  status=$?
  expect_status 1
  expect_stderr "natjoin: cannot write 'standard output': it is the input file"
  cmp -s input input.orig || fail "OUTPUT - appending to INPUT: the file was changed"
  ;;
standard_input_from_its_offset)
  # "-" as INPUT starts where standard input stands, as cat would: a regular
  # file whose first line was already read by the shell is mapped or read
  # from there. Skipped lines of 5 bytes and of more than a page each, so
  # that the offset is off and past a page boundary.
  for skipped in 4 5000; do
    { head -c "$skipped" /dev/zero | tr '\0' j; echo; cat input; } >offset.in
    { read -r _; "$natjoin" - output; status=$?; cat >rest; } <offset.in 2>stderr
    expect_status 0
    expect_silent
    cmp -s expected output || fail "a line of $skipped bytes read first: the output differs: $(head -c 200 output)"
    # and leaves it at its end, as a reader that read it all would.
    [ ! -s rest ] || fail "a line of $skipped bytes read first: standard input was left before its end"
    { read -r _; "$natjoin" --explain -; } <offset.in >stdout 2>stderr
    status=$?
    expect_status 0
    grep -q '^result: 2 attributes, 1 row$' stdout || fail "--explain after $skipped bytes: $(cat stdout stderr)"
  done
  ;;
thread_start_failure)
  # A host that starts no more threads (the user's limit on processes is
  # reached): a run that needs threads ends with one line and status 1, its
  # output file as it was; a progress line that cannot start is left out.
  # Root is not held to the limit: it runs the checks as nobody.
  as=()
  if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "skipped: root, and no setpriv to run as nobody"; exit 0; }
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    # The output is made beside OUTPUT, in this directory.
    chmod 777 "$work"
    chmod 666 input
  fi
  limited() { "${as[@]}" bash -c 'ulimit -u 1 && exec "$@"' limited "$@" </dev/null >stdout 2>stderr; status=$?; }
  limited "$natjoin" --version
  [ "$status" -eq 0 ] || { echo "skipped: natjoin does not run as $(id -un 65534 2>/dev/null)"; exit 0; }
  limited sh -c 'true & wait $!'
  [ "$status" -ne 0 ] || { echo "skipped: the limit on processes does not hold here"; exit 0; }
  reason=$(perl -MPOSIX -e '$! = POSIX::EAGAIN; print "$!"')
  for how in "--no-progress --threads 64" "--progress --threads 64" "--explain --threads 64"; do
    printf 'kept' >output
    chmod 666 output
    case $how in
    --explain*) limited "$natjoin" --threads 64 --explain input ;;
    *) limited "$natjoin" $how input output ;;
    esac
    expect_status 1
    expect_stderr "natjoin: cannot start a thread: $reason"
    [ "$(cat output)" = kept ] || fail "$how: the output file was changed"
  done
  # One thread and no line: the run itself needs no other thread.
  limited "$natjoin" --progress --threads 1 input output
  expect_status 0
  expect_silent
  cmp -s expected output || fail "--progress --threads 1: the output differs"
  ;;
closed_reader_of_output)
  # A reader that goes away ends the run at once and without a word, as
  # SIGPIPE ends cat; also when SIGPIPE was ignored, and while spilling,
  # which leaves no temporary directory.
  { printf 'R\n\nR(a int)\n'; seq 1 2000000; printf '\n'; } >big
  mkdir temp
  for how in default ignored spilling ignored_while_spilling; do
    case $how in
    default) ("$natjoin" big - </dev/null 2>stderr | head -c 10 >/dev/null; exit "${PIPESTATUS[0]}") ;;
    ignored) (trap '' PIPE; "$natjoin" big - </dev/null 2>stderr | head -c 10 >/dev/null; exit "${PIPESTATUS[0]}") ;;
    spilling) (NATJOIN_SPILL_BLOCK_ROWS=100 "$natjoin" --temp-dir temp big - </dev/null 2>stderr | head -c 10 >/dev/null
               exit "${PIPESTATUS[0]}") ;;
    # The write fails with EPIPE instead of a signal: the run ends through
    # the same removal of its temporary directory.
    ignored_while_spilling)
      (trap '' PIPE; NATJOIN_SPILL_BLOCK_ROWS=100 "$natjoin" --temp-dir temp big - </dev/null 2>stderr |
         head -c 10 >/dev/null
       exit "${PIPESTATUS[0]}") ;;
    esac
    status=$?
    expect_status 141
    expect_silent
    [ -z "$(ls -A temp)" ] || fail "$how: left in the temporary directory: $(ls -A temp)"
  done
  ;;
export_files)
  # --export writes into DIR only: the relations, join.sql and the scripts.
  mkdir out
  run --export out/sql input
  expect_status 0
  expect_silent
  [ "$(cd out/sql && ls | tr '\n' ' ')" = "01-R.csv 02-S.csv join.json join.sql run-dask.py run-duckdb.sql run-postgres.sql run-sqlite.sql " ] ||
    fail "--export wrote $(ls out/sql)"
  [ "$(ls out)" = sql ] || fail "--export wrote outside its directory: $(ls out)"
  printf 'a,b,position\r\n1,x,1\r\n' >expected.csv
  cmp -s expected.csv out/sql/02-S.csv || fail "02-S.csv: $(cat -A out/sql/02-S.csv)"
  # Into an empty directory that is there already, and from standard input.
  mkdir out/empty
  "$natjoin" --export out/empty - <input >stdout 2>stderr
  status=$?
  expect_status 0
  cmp -s expected.csv out/empty/02-S.csv || fail "into an empty directory, from standard input: $(cat -A out/empty/02-S.csv)"
  # join.json read by a JSON reader: every name comes back as its bytes
  # through latin-1, whatever bytes it holds.
  printf 'R\n\nR(\303\251 t, \377\\"\r\001 t)\n1,2\n\n' >names
  run -q --export out/names names
  expect_status 0
  python3 - out/names/join.json <<'PYTHON' || fail "join.json: $(cat out/names/join.json)"
import json, sys
plan = json.load(open(sys.argv[1], encoding="ascii"))
names = [attribute["name"].encode("latin-1") for attribute in plan["files"][0]["attributes"]]
assert names == [b"\303\251", b"\377\\\"\r\001"], names
assert [source["name"] for source in plan["result"]] == [a["name"] for a in plan["files"][0]["attributes"]]
PYTHON
  # Bytes that are not UTF-8: written all the same, with a warning.
  printf 'R\n\nR(a int)\n\377\n\n' >latin
  run --export out/latin latin
  expect_status 0
  expect_stderr "natjoin: warning: the input holds bytes that are not UTF-8, which SQL engines such as DuckDB, Spark and Trino reject"
  [ "$(head -c 12 out/latin/01-R.csv | od -An -c | tr -s ' ')" = " a , p o s i t i o n \r \n" ] || fail "latin: $(cat -A out/latin/01-R.csv)"
  # NUL bytes, which PostgreSQL rejects and at which SQLite's shell and pandas
  # end a text: one warning line for each
  # kind of byte, whether in a value or a name. Cases: a printf format of the
  # input, and the warnings expected.
  not_utf8="natjoin: warning: the input holds bytes that are not UTF-8, which SQL engines such as DuckDB, Spark and Trino reject"
  nul="natjoin: warning: the input holds NUL bytes, which PostgreSQL rejects and at which SQLite's shell and pandas end a text, so that their results differ"
  cases=(
    'R\n\nR(a int)\nx\000y\n\n' "$nul"
    'R\n\nR(a\000b int)\n1\n\n' "$nul"
    'R,S\n\nR(a int)\n1\n\nS(a int, b t)\n1,\000\n\n' "$nul"
    'R\n\nR(a int, b int)\n\377,\000\n\n' "$not_utf8"$'\n'"$nul"
    'R\n\nR(a int)\n\\0\n\n' ""
  )
  for ((at = 0; at < ${#cases[@]}; at += 2)); do
    printf "${cases[at]}" >special
    rm -rf out/special
    run --export out/special special
    expect_status 0
    [ "$(cat stderr)" = "${cases[at + 1]}" ] || fail "input '${cases[at]}': stderr '$(cat stderr)'"
    [ -s out/special/01-R.csv ] || fail "input '${cases[at]}': 01-R.csv not written"
  done
  ;;
export_errors)
  run --export
  expect_status 2
  expect_stderr "natjoin: option '--export' needs a value
Try 'natjoin --help' for more information."
  run --export dir
  expect_status 2
  run --export missing/dir input
  expect_status 1
  expect_stderr "natjoin: cannot write 'missing/dir': $(perl -MPOSIX -e '$! = POSIX::ENOENT; print "$!"')"
  touch file
  run --export file input
  expect_status 1
  expect_stderr "natjoin: cannot write 'file': $(perl -MPOSIX -e '$! = POSIX::ENOTDIR; print "$!"')"
  # A directory that holds anything is refused before the input is read: a
  # second export never mixes with a first.
  mkdir full && echo kept >full/01-R.csv
  run --export full missing-input
  expect_status 1
  expect_stderr "natjoin: cannot write 'full': $(perl -MPOSIX -e '$! = POSIX::ENOTEMPTY; print "$!"')"
  [ "$(ls full)" = 01-R.csv ] && [ "$(cat full/01-R.csv)" = kept ] || fail "the full directory was changed"
  run --export dir missing-input
  expect_status 1
  expect_stderr "natjoin: cannot read 'missing-input': $(perl -MPOSIX -e '$! = POSIX::ENOENT; print "$!"')"
  [ ! -e dir ] || fail "the directory was made for an input that cannot be read"
  ;;
version)
  run --version
  expect_status 0
  grep -Eq '^natjoin [0-9]+\.[0-9]+\.[0-9]+$' stdout || fail "version line was '$(cat stdout)'"
  ;;
command_lines)
  # Options before, between and after the paths, "--", "-" and short forms,
  # as getopt_long reads them. Each case: the arguments (split at spaces),
  # the exit status, the first line of stderr ("" for none) and the files
  # of the directory afterwards besides the fixtures ("" for none). Where
  # the status is 0 and "output" is listed, it holds the expected bytes.
  help_hint="Try 'natjoin --help' for more information."
  cases=(
    "input output --threads 1|0||output"
    "--threads=2 input output|0||output"
    "input -t 2 output|0||output"
    "-t2 -m 64M input output -q --no-pause|0||output"
    "input output --memory-limit=64M --no-progress|0||output"
    "-- input output|0||output"
    "input -- output|0||output"
    "input output --help|0||"
    "-h input|0||"
    "input -V|0||"
    "--bogus input output|2|natjoin: unknown option '--bogus'|"
    "input output --bogus=1|2|natjoin: unknown option '--bogus'|"
    "input -x output|2|natjoin: unknown option '-x'|"
    "input -o output|0||output"
    "--output=output input|0||output"
    "-ooutput -t 1 input|0||output"
    "input -o -|0||"
    "input|0||"
    "input output -o out.txt|2|natjoin: two outputs: 'output' and --output 'out.txt'|"
    "-o out.txt input output|2|natjoin: two outputs: 'output' and --output 'out.txt'|"
    "input -o output more|2|natjoin: two outputs: 'more' and --output 'output'|"
    "input output more -o x|2|natjoin: extra argument 'more'|"
    "input -o -x|2|natjoin: OUTPUT '-x' looks like an option; write './-x' for a file of that name|"
    "--progress=1 input output|2|natjoin: option '--progress' takes no value|"
    "input output more|2|natjoin: extra argument 'more'|"
    "|2|natjoin: usage: natjoin [OPTION]... INPUT [OUTPUT]|"
    "-- input -o|2|natjoin: OUTPUT '-o' looks like an option; write './-o' for a file of that name|"
    "input ./-o|0||-o"
    "input output --threads|2|natjoin: option '--threads' needs a value|"
    "input output -t|2|natjoin: option '-t' needs a value|"
    "-- --threads output|1|natjoin: cannot read '--threads': No such file or directory|"
    "--explain --threads 1 input|0||"
    "input --explain -t 1 -m 64M --no-progress --progress -q --no-pause|0||"
    "--explain input output|2|natjoin: --explain takes one input; extra argument 'output'|"
    "--explain|2|natjoin: --explain takes one input|"
    "input --export sql -t 1 --no-pause -q|0||sql"
    "--export sql --explain input|2|natjoin: --explain and --export cannot be given together|"
    "input --to csv|0||"
    "input --to=tsv --result-only|0||"
    "input --to xml|2|natjoin: --to takes csv, tsv or text, not 'xml'|"
    "--to csv --explain input|2|natjoin: --to cannot be given with --explain|"
    "--check input --result-only|2|natjoin: --result-only cannot be given with --check|"
    "-o output --export sql input|2|natjoin: --output cannot be given with --export|"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r arguments expected_status expected_first files <<<"$entry"
    rm -rf output sql ./-o
    # shellcheck disable=SC2086
    run $arguments
    [ "$status" -eq "$expected_status" ] || fail "$arguments: exit status $status, expected $expected_status; stderr: $(cat stderr)"
    [ "$(head -n 1 stderr)" = "$expected_first" ] || fail "$arguments: stderr was '$(cat stderr)'"
    # A usage error that is about the shape of the command line points to
    # --help on its second line; an option's bad value is one line.
    case $expected_first in
    *"unknown option"* | *"takes no value"* | *"needs a value"* | *"extra argument"* | *"two outputs"* | *"usage:"* | *"looks like an option"* | *"takes one input"* | *"together"* | *"cannot be given with"*)
      [ "$(sed -n 2p stderr)" = "$help_hint" ] && [ "$(wc -l <stderr)" -eq 2 ] || fail "$arguments: no hint: $(cat stderr)"
      ;;
    esac
    left=$(ls | grep -vxE 'expected|input|input.orig|stdout|stderr' | tr '\n' ' ' | sed 's/ $//')
    [ "$left" = "$files" ] || fail "$arguments: files left: '$left', expected '$files'"
    if [ "$expected_status" -eq 0 ] && [ "$files" = output ]; then
      cmp -s expected output || fail "$arguments: wrong output: $(cat output)"
    fi
    if [ "$files" = -o ]; then cmp -s expected ./-o || fail "$arguments: wrong ./-o"; fi
    case $arguments in
    *--explain*) [ "$expected_status" -ne 0 ] || grep -q '^result: 2 attributes, 1 row$' stdout || fail "$arguments: $(cat stdout)" ;;
    *-h* | *--help*) grep -q '^Usage: natjoin' stdout || fail "$arguments: no help on stdout" ;;
    *-V*) grep -Eq '^natjoin [0-9]+\.[0-9]+\.[0-9]+$' stdout || fail "$arguments: no version on stdout" ;;
    esac
  done
  ;;
manual_lists_every_option)
  # The manual's OPTIONS section and --help (made from the options table)
  # name the same options.
  from_help=$("$natjoin" --help | grep -oE '^  (-[a-zA-Z], |    )--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort)
  from_manual=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$top/docs/natjoin.1" | grep -A1 '^\.TP' |
    grep -oE '^\.B[IR]? .*' | grep -oE '\\-\\-[a-z\\-]+' | head -c 100000 | sed 's/\\-/-/g' | sort -u)
  [ -n "$from_help" ] || fail "no options in --help"
  [ "$from_help" = "$from_manual" ] || fail "--help lists '$(echo $from_help)', the manual '$(echo $from_manual)'"
  ;;
missing_input)
  echo precious >output
  run absent output
  expect_status 1
  expect_stderr "natjoin: cannot read 'absent': No such file or directory"
  [ "$(cat output)" = precious ] || fail "the output was touched"
  run absent new_output
  [ ! -e new_output ] || fail "an output file was created"
  ;;
input_is_directory)
  mkdir folder
  run folder output
  expect_status 1
  expect_stderr "natjoin: cannot read 'folder': Is a directory"
  [ ! -e output ] || fail "an output file was created"
  ;;
unreadable_input)
  chmod 000 input
  if [ "$(id -u)" -eq 0 ]; then
    # root reads anything; drop to nobody where the system allows it.
    if command -v setpriv >/dev/null && setpriv --reuid=nobody --regid=nogroup --clear-groups true 2>/dev/null; then
      chmod 777 "$work"
      setpriv --reuid=nobody --regid=nogroup --clear-groups "$natjoin" input output </dev/null >stdout 2>stderr
      status=$?
    else
      echo "skipped: running as root without a way to drop rights"; exit 0
    fi
  else
    run input output
  fi
  expect_status 1
  expect_stderr "natjoin: cannot read 'input': Permission denied"
  [ ! -e output ] || fail "an output file was created"
  ;;
same_path)
  run input input
  expect_status 1
  expect_stderr "natjoin: cannot write 'input': it is the input file"
  cmp -s input input.orig || fail "the input was changed"
  ;;
same_by_hard_link)
  ln input hard
  run input hard
  expect_status 1
  expect_stderr "natjoin: cannot write 'hard': it is the input file"
  cmp -s input input.orig || fail "the input was changed"
  ;;
same_by_symbolic_link)
  ln -s input soft
  run input soft
  expect_status 1
  expect_stderr "natjoin: cannot write 'soft': it is the input file"
  cmp -s input input.orig || fail "the input was changed"
  run soft input
  expect_status 1
  cmp -s input input.orig || fail "the input was changed through its link"
  ;;
full_disk)
  [ -w /dev/full ] || { echo "skipped: no /dev/full"; exit 0; }
  run input /dev/full
  expect_status 1
  expect_stderr "natjoin: cannot write '/dev/full': No space left on device"
  cmp -s input input.orig || fail "the input was changed"
  ;;
output_in_missing_directory)
  run input nowhere/output
  expect_status 1
  expect_stderr "natjoin: cannot write 'nowhere/output': No such file or directory"
  ;;
output_is_directory)
  mkdir folder
  run input folder
  expect_status 1
  expect_stderr "natjoin: cannot write 'folder': Is a directory"
  ;;
existing_output_replaced)
  # An existing OUTPUT is replaced whole, keeping its mode; a new one gets
  # 0666 less the umask; a symbolic link is followed and its target
  # replaced, the link kept. Nothing is left beside them.
  head -c 100000 /dev/zero | tr '\0' 'x' >output
  chmod 640 output
  run input output
  expect_status 0
  expect_silent
  cmp -s expected output || fail "old bytes left in the output"
  [ "$(stat -c %a output)" = 640 ] || fail "the mode became $(stat -c %a output)"
  (umask 027; "$natjoin" input new </dev/null >stdout 2>stderr) || fail "new output: $(cat stderr)"
  [ "$(stat -c %a new)" = 640 ] || fail "a new output has mode $(stat -c %a new), not 0666 less umask 027"
  mkdir there && echo old >there/target && ln -s there/target link
  run input link
  expect_status 0
  [ -L link ] || fail "the link was replaced"
  cmp -s expected there/target || fail "the link's target was not replaced"
  [ -z "$(ls -A . there | grep natjoin)" ] || fail "left: $(ls -A . there)"
  # A name as long as a directory takes (255 bytes) is written as well: the
  # file beside it then goes without the name.
  long=$(printf 'o%.0s' $(seq 255))
  run input "$long"
  expect_status 0
  cmp -s expected "$long" || fail "a 255-byte OUTPUT name was not written"
  [ -z "$(ls -A . | grep natjoin)" ] || fail "left: $(ls -A .)"
  ;;
output_kept_on_full_disk)
  # A disk that fills part way through, with an old OUTPUT in place: the
  # message, status 1, the old OUTPUT byte for byte and nothing beside it.
  [ "$(id -u)" -eq 0 ] || { echo "skipped: mounting a small file system needs root"; exit 0; }
  mkdir small
  mount -t tmpfs -o size=256k natjoin-test small 2>/dev/null || { echo "skipped: no tmpfs"; exit 0; }
  trap 'umount "$work/small"; rm -rf "$work"' EXIT
  { printf 'R\n\nR(a int)\n'; seq 100000 200000; printf '\n'; } >big
  head -c 100000 /dev/zero | tr '\0' 'o' >small/out
  cp small/out old
  run big small/out
  expect_status 1
  expect_stderr "natjoin: cannot write 'small/out': $(perl -MPOSIX -e '$! = POSIX::ENOSPC; print "$!"')"
  cmp -s old small/out || fail "the old output was changed"
  [ "$(ls -A small)" = out ] || fail "left beside the output: $(ls -A small)"
  ;;
output_kept_on_signal)
  # Every signal whose default is to end the process, part way through a
  # run, with an old OUTPUT in place: the run ends as the signal ends it
  # (its exit status says which), the old OUTPUT is as it was and nothing
  # is left beside it nor in the temporary directory's parent. Also
  # SIGXCPU from the limit on processor time itself, and a signal ignored
  # when the run started, which leaves the run going. Blocks of 500 rows
  # make the joins take seconds.
  awk -v rows=300000 'BEGIN {
    srand(1); printf "R,S,T\n\nR(a int, b int)\n"
    for (i = 0; i < rows; i++) printf "%d,%d\n", i, int(rand() * rows)
    printf "\nS(b int, c int)\n"
    for (i = 0; i < rows; i++) printf "%d,%d\n", int(rand() * rows), int(rand() * rows)
    printf "\nT(c int, d char)\n"
    for (i = 0; i < rows; i++) printf "%d,d%x\n", int(rand() * rows), int(rand() * 1000000)
    printf "\n" }' >chain
  mkdir dir temp
  printf 'old output\n' >dir/out
  cp dir/out old
  # start [SHELL COMMAND]: starts the run in the background once the shell
  # command (a limit, a trap) has run, with every signal's default handling
  # (the shell starts background commands with SIGINT and SIGQUIT ignored),
  # and waits for the file beside the output.
  start() {
    (ulimit -c 0; eval "${1:-}"; NATJOIN_SPILL_BLOCK_ROWS=500 exec "$natjoin" --threads 1 --temp-dir temp chain dir/out \
       </dev/null >stdout 2>stderr) &
    pid=$!
    beside() { [ "$(ls -A dir | grep -c natjoin)" -eq 1 ] || ! kill -0 $pid 2>/dev/null; }
    wait_until beside
    [ "$(ls -A dir | grep -c natjoin)" -eq 1 ] || fail "$what: no file appeared beside the output"
    sleep 0.2
  }
  # expect_ended_by SIGNAL: the run ended as SIGNAL ends it, and left the
  # old output and nothing else.
  expect_ended_by() {
    wait $pid
    status=$?
    expect_status $((128 + $(kill -l "$1")))
    expect_silent
    cmp -s old dir/out || fail "$what: the old output was changed"
    [ "$(ls -A dir)" = out ] || fail "$what: left beside the output: $(ls -A dir)"
    [ -z "$(ls -A temp)" ] || fail "$what: left in the temporary directory: $(ls -A temp)"
  }
  # (SIGPOLL is SIGIO to the shell.)
  for signal in ALRM HUP INT PIPE QUIT TERM PROF VTALRM XCPU USR1 USR2 IO; do
    what=SIG$signal
    start "trap - $signal"
    kill -s "$signal" $pid
    expect_ended_by "$signal"
  done
  what="ulimit -t"
  start "ulimit -S -t 1"
  expect_ended_by XCPU
  what="SIGUSR1 ignored"
  start "trap '' USR1"
  kill -s USR1 $pid
  sleep 0.3
  kill -0 $pid 2>/dev/null || fail "$what: the run ended"
  kill -s TERM $pid
  expect_ended_by TERM
  ;;
checks_before_reading)
  # What can be known before reading is checked before anything is made:
  # the run ends at once, from standard input left unread, with no file
  # made. Each case: the arguments, then the message.
  touch plain
  cases=(
    "--temp-dir missing input output|natjoin: cannot use 'missing' for temporary files: No such file or directory"
    "--temp-dir plain input output|natjoin: cannot use 'plain' for temporary files: Not a directory"
    "--temp-dir missing --explain input|natjoin: cannot use 'missing' for temporary files: No such file or directory"
    "- nowhere/output|natjoin: cannot write 'nowhere/output': No such file or directory"
    "- plain/output|natjoin: cannot write 'plain/output': Not a directory"
    "--export plain -|natjoin: cannot write 'plain': Not a directory"
    "--export nowhere/dir -|natjoin: cannot write 'nowhere/dir': No such file or directory"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r arguments message <<<"$entry"
    # A pipe that is never written: a run that read it would wait forever.
    # shellcheck disable=SC2086
    timeout 10 "$natjoin" $arguments < <(sleep 30) >stdout 2>stderr
    status=$?
    expect_status 1
    expect_stderr "$message"
    left=$(ls -A | grep -vxE 'expected|input|input.orig|stdout|stderr|plain' | tr '\n' ' ')
    [ -z "$left" ] || fail "$arguments: made $left"
  done
  ;;
out_of_memory)
  # A product of 3,000 by 3,000 rows, joined on before it is written, needs
  # far more than 64 MiB of address space; the run must end with the
  # message, not an abort or a core dump. (Given a budget the limit cannot
  # hold: the default one keeps within it, and the join would go to disk.)
  {
    printf 'R,S,T\n\nR(a int)\n'; seq 1 3000; printf '\nS(b int)\n'; seq 1 3000
    printf '\nT(c int)\n1\n'
  } >big
  cp big big.orig
  (ulimit -c 0; ulimit -v 65536; exec "$natjoin" --memory-limit 1G big output </dev/null >stdout 2>stderr)
  status=$?
  expect_status 1
  expect_stderr "natjoin: out of memory"
  cmp -s big big.orig || fail "the input was changed"
  ;;
threads_option)
  # A thread count that is not a number from 1 to 1024, given by option or
  # by the environment: one line, exit status 2, no file written.
  for value in 0 -1 abc 1025 99999999999999999999 " " 2x ""; do
    run --threads "$value" input output
    expect_status 2
    expect_stderr "natjoin: --threads takes a number from 1 to 1024, not '$value'"
    [ ! -e output ] || fail "--threads '$value': a file was written"
  done
  for setting in 0 x 2000; do
    NATJOIN_THREADS=$setting "$natjoin" input output </dev/null >stdout 2>stderr
    status=$?
    expect_status 2
    expect_stderr "natjoin: NATJOIN_THREADS takes a number from 1 to 1024, not '$setting'"
    [ ! -e output ] || fail "NATJOIN_THREADS=$setting: a file was written"
  done
  # Every valid way of asking gives the same bytes; the option wins over the
  # environment, which is then not read.
  for arguments in "--threads 1" "--threads=4" "--threads 1024"; do
    # shellcheck disable=SC2086
    NATJOIN_THREADS=x "$natjoin" $arguments input output </dev/null >stdout 2>stderr
    status=$?
    expect_status 0
    expect_silent
    cmp -s expected output || fail "$arguments: wrong output: $(cat output)"
    rm -f output
  done
  NATJOIN_THREADS=3 run input output
  expect_status 0
  cmp -s expected output || fail "NATJOIN_THREADS=3: wrong output: $(cat output)"
  run --threads 2 --explain input
  expect_status 0
  grep -q '^result: 2 attributes, 1 row$' stdout || fail "--threads with --explain: $(cat stdout)"
  ;;
explain_usage)
  run --explain
  expect_status 2
  expect_stderr "natjoin: --explain takes one input
Try 'natjoin --help' for more information."
  run --explain input output
  expect_status 2
  expect_stderr "natjoin: --explain takes one input; extra argument 'output'
Try 'natjoin --help' for more information."
  run --explain absent
  expect_status 1
  expect_stderr "natjoin: cannot read 'absent': No such file or directory"
  ;;
explain_counts_a_huge_result)
  # 100,000 by 100,000 rows: 10^10 result rows, counted within 64 MiB of
  # address space, so the result is never built.
  { printf 'R,S\n\nR(a int)\n'; seq 1 100000; printf '\nS(b int)\n'; seq 1 100000; } >huge
  (ulimit -v 65536; exec "$natjoin" --explain huge </dev/null >stdout 2>stderr)
  status=$?
  expect_status 0
  expect_silent
  [ "$(tail -n 1 stdout)" = "result: 2 attributes, 10000000000 rows" ] ||
    fail "last line was '$(tail -n 1 stdout)'"
  ;;
threads_under_an_address_space_limit)
  # What threads reserve outside the memory budget (their stacks, the C
  # library's heaps for threads) is small and bounded: under 64 MiB of
  # address space, 8 and 64 threads give the bytes of one thread without a
  # limit, for the count of a huge result and for a product written in
  # pieces on every thread; 1024 threads, the most a run takes, share the
  # stacks of 64 (at 256 KiB each, they would reserve 256 MiB).
  { printf 'R,S\n\nR(a int)\n'; seq 1 100000; printf '\nS(b int)\n'; seq 1 100000; } >huge
  { printf 'R,S\n\nR(a int)\n'; seq 1 2000; printf '\nS(b int)\n'; seq 1 2000; printf '\n'; } >product
  "$natjoin" --threads 1 --explain huge </dev/null >huge.expected 2>stderr || fail "--explain on one thread"
  "$natjoin" --threads 1 product product.expected </dev/null 2>stderr || fail "one thread"
  for threads in 8 64 1024; do
    (ulimit -c 0; ulimit -v 65536; exec "$natjoin" --threads "$threads" --explain huge </dev/null >stdout 2>stderr)
    status=$?
    expect_status 0
    expect_silent
    cmp -s huge.expected stdout || fail "--explain, --threads $threads: $(cat stdout)"
    # -q: the product is meant, and a run warns of one.
    (ulimit -c 0; ulimit -v 65536; exec "$natjoin" -q --threads "$threads" product output </dev/null >stdout 2>stderr)
    status=$?
    expect_status 0
    expect_silent
    cmp -s product.expected output || fail "--threads $threads: the output differs from one thread's"
  done
  ;;
closed_standard_streams)
  # A run started with a standard stream closed: the file written beside
  # OUTPUT must not take its number, or what goes to that stream (here the
  # progress line, on a fold long enough to show it) would go into OUTPUT.
  # Each case: the streams closed. The output has the bytes of a run with
  # all three open, and nothing is left beside it.
  awk 'BEGIN {
    for (i = 1; i <= 3000; i++) printf "%sR%d", (i > 1 ? "," : ""), i
    printf "\n\n"
    for (i = 1; i <= 3000; i++) printf "R%d(a%d int, b int)\n%d,1\n\n", i, i, i
  }' >fold
  "$natjoin" --progress -q fold fold.expected </dev/null 2>stderr || fail "the run with every stream open"
  for closed in stderr stdout stdin all; do
    mkdir out
    case $closed in
    stderr) "$natjoin" --progress -q fold out/put </dev/null 2>&- ;;
    stdout) "$natjoin" --progress -q fold out/put </dev/null >&- 2>stderr ;;
    stdin) "$natjoin" --progress -q fold out/put <&- 2>stderr ;;
    all) "$natjoin" --progress -q fold out/put <&- >&- 2>&- ;;
    esac
    status=$?
    expect_status 0
    cmp -s fold.expected out/put || fail "$closed closed: the output begins '$(head -c 60 out/put)'"
    [ "$(ls -A out)" = put ] || fail "$closed closed: left beside the output: $(ls -A out)"
    rm -r out
  done
  ;;
example)
  # The bundled example gives the output the README shows.
  "$natjoin" "$top/examples/company.txt" out </dev/null || fail "exit status $?"
  cmp -s "$top/examples/company.out" out || fail "examples/company.txt no longer gives examples/company.out"
  # The Quick start's: the CSV files of examples/csv joined.
  (cd "$top" && "$natjoin" --csv examples/csv/customers.csv examples/csv/orders.csv examples/csv/products.csv) >out </dev/null ||
    fail "the CSV example: exit status $?"
  cmp -s "$top/examples/csv.out" out || fail "examples/csv no longer gives examples/csv.out"
  ;;
messages_and_statuses)
  # What the user gave, named in quotes in every message, and the exit
  # status: 2 for a usage error (an option's value not taken among them), 1
  # for a file or the machine; --check 0 when clean, 1 when it lists a line
  # and 2 on any trouble. Each case: the arguments (split at spaces; the
  # environment before them), the status, and the whole of stderr less the
  # line pointing to --help ("" for none).
  touch plain
  printf 'R\n\nR(a int,b int)\n1,2\n\n' >odd
  enoent=$(perl -MPOSIX -e '$! = POSIX::ENOENT; print "$!"')
  cases=(
    "--threads=0 input|2|natjoin: --threads takes a number from 1 to 1024, not '0'"
    "-t 2x input|2|natjoin: --threads takes a number from 1 to 1024, not '2x'"
    "NATJOIN_THREADS=0 input|2|natjoin: NATJOIN_THREADS takes a number from 1 to 1024, not '0'"
    "-m 512 input|2|natjoin: --memory-limit takes a size of at least 2M, not '512'"
    "-m 512XB input|2|natjoin: --memory-limit takes a size such as 512M, 512MB or 1.5G, not '512XB'"
    "--memory=1.5 input|2|natjoin: --memory-limit takes a size such as 512M, 512MB or 1.5G, not '1.5'"
    "-m 2MB input|2|natjoin: --memory-limit takes a size of at least 2M, not '2MB'"
    "--mem 2.5MB -q input|0|"
    "--no input|2|natjoin: option '--no' is ambiguous: it may be --no-pause or --no-progress"
    "--treads 2 input|2|natjoin: unknown option '--treads'; did you mean --threads?"
    "-m 1M input|2|natjoin: --memory-limit takes a size of at least 2M, not '1M'"
    "--memory-limit=1M --check input|2|natjoin: --memory-limit takes a size of at least 2M, not '1M'"
    "--to=json input|2|natjoin: --to takes csv, tsv or text, not 'json'"
    "--temp-dir= input|2|natjoin: --temp-dir takes a directory, not ''"
    "--output= input|2|natjoin: --output takes a file name, not ''"
    "input -t|2|natjoin: option '-t' needs a value"
    "input --bogus|2|natjoin: unknown option '--bogus'"
    "--check input input|2|natjoin: --check takes one input; extra argument 'input'"
    "--check -t 0 input|2|natjoin: --threads takes a number from 1 to 1024, not '0'"
    "--temp-dir $work/nonexistent input|1|natjoin: cannot use '$work/nonexistent' for temporary files: $enoent"
    "--temp-dir plain --check input|2|natjoin: cannot use 'plain' for temporary files: Not a directory"
    "TMPDIR=$work/nonexistent NATJOIN_SPILL_BLOCK_ROWS=1 input|1|natjoin: cannot use '$work/nonexistent' for temporary files: $enoent"
    "nosuch.txt|1|natjoin: cannot read 'nosuch.txt': $enoent"
    "input input|1|natjoin: cannot write 'input': it is the input file"
    "--check nosuch.txt|2|natjoin: cannot read 'nosuch.txt': $enoent"
    "--check input|0|"
    "--check odd|1|"
    "--explain nosuch.txt|1|natjoin: cannot read 'nosuch.txt': $enoent"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r arguments expected_status message <<<"$entry"
    settings=()
    read -ra words <<<"$arguments"
    while [[ ${words[0]} == [A-Z]*=* ]]; do settings+=("${words[0]}"); words=("${words[@]:1}"); done
    env "${settings[@]}" "$natjoin" "${words[@]}" </dev/null >stdout 2>stderr
    status=$?
    [ "$status" -eq "$expected_status" ] || fail "$arguments: exit status $status, expected $expected_status; stderr: $(cat stderr)"
    [ "$(grep -vxF "Try 'natjoin --help' for more information." stderr)" = "$message" ] ||
      fail "$arguments: stderr was '$(cat stderr)', expected '$message'"
  done
  ;;
result_alone)
  # --result-only writes the relation "result" alone, as the whole output
  # ends with it, even when an input relation is named result; --to text is
  # the whole output.
  printf 'result,S\n\nresult(a int)\n1\n2\n\nS(a int, b char)\n2,x\n\n' >named
  run --result-only named
  expect_status 0
  expect_stderr "natjoin: warning: 1 line of 'named' looks like a mistake; 'natjoin --check named' lists it"
  [ "$(cat stdout)" = "$(printf 'result(a int, b char)\n2,x')" ] || fail "--result-only: $(cat stdout)"
  run named --to text -o whole
  cmp -s whole <("$natjoin" named) || fail "--to text is not the whole output"
  # --to csv and --to tsv: read back by Python's csv module, the header
  # record of the names and the rows, whatever the values hold: quotes,
  # carriage returns inside a value, tabs, empty values, and a result of one
  # attribute whose values are empty (a row that starts with ",", its value
  # past the one attribute dropped).
  printf 'R,S\n\nR(id int, note char)\n1,say "hi"\n2,\n3,a\rb\n4,x\r\n\nS(id int, tag char)\n1,t\tab\n2,"\n3,\rq\n4,\n\n' >tricky
  printf 'R\n\nR(e char)\n,dropped\nv\n,\n \n' >single
  expected_tricky='[["id", "note", "tag"], ["1", "say \"hi\"", "t\tab"], ["2", "", "\""], ["3", "a\rb", "\rq"], ["4", "x", ""]]'
  expected_single='[["e"], [""], ["v"], [""], [" "]]'
  for format in csv tsv; do
    for input in tricky single; do
      for threads in 1 4; do
        NATJOIN_SPILL_BLOCK_ROWS=$((threads == 4 ? 1 : 0)) run --to "$format" -t "$threads" "$input" -o "$input.$format"
        expect_status 0
        [ "$threads" -eq 1 ] && cp "$input.$format" "$input.$format.one"
        cmp -s "$input.$format" "$input.$format.one" || fail "$input --to $format: four threads and on disk differ"
      done
      if [ "$input" = tricky ]; then expected=$expected_tricky; else expected=$expected_single; fi
      python3 - "$input.$format" "$format" "$expected" <<'PYTHON' || fail "$input --to $format: $(od -c "$input.$format" | head)"
import csv, io, json, sys
path, form, expected = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with open(path, newline="", encoding="utf-8") as f:
    data = f.read()
assert data.endswith("\n"), data
records = list(csv.reader(io.StringIO(data, newline=""), delimiter="," if form == "csv" else "\t"))
assert records == expected, records
PYTHON
    done
  done
  "$natjoin" --to csv tricky </dev/null >stdout 2>stderr
  cmp -s stdout tricky.csv.one || fail "--to csv on standard output differs from -o"
  ;;
check_lists_mistakes)
  # Each case: an input (printf format) and what natjoin --check lists for
  # it, worked out from the format's rules; an input with nothing listed
  # exits 0, any other 1, and no file is written.
  cases=(
    'C\n\nC(cid char,title char)\n1,x\n\n'
    "in:3: ',' without a blank after it: its next byte 't' is skipped, so the next attribute is 'itle'; the header is read as 'C(cid char, itle char)'"
    'C\n\nC(cid char, year)\n1,2\n\n'
    "in:3: no blank between a name and a type: the attribute 'year)' has the type 'year'; the header is read as 'C(cid char, year) year)'"
    'R\n\nR(a(b int)\n1\n\n'
    "in:3: the attribute name 'a(b' holds '(', ')' or ','; the header is read as 'R(a(b int)'"
    'R\n\nR(a decimal(10,2))\n1,2\n\n'
    "in:3: the type 'decimal(10' of 'a' holds unbalanced parentheses; ',' without a blank after it: its next byte '2' is skipped, so the next attribute is '))'; no blank between a name and a type: the attribute '))' has the type ')'; the type ')' of '))' holds unbalanced parentheses; the header is read as 'R()) ), a decimal(10)'"
    'R\n\nR(a int\n1\n\n'
    "in:3: the header does not end with ')'; the header is read as 'R(a int)'"
    'R,S\n\nR(a int)\n1\n \nS(b int)\n2\n\n'
    "in:1: the command line announces 2 relations (one more than its ','), and the input holds 1: the missing 1 is read as a relation without attributes
in:5: a line of only blanks or carriage returns does not end the relation: it is read as a row"
    'R\n\nR(a int)\n1\n\r\r\n'
    "in:5: a line of only blanks or carriage returns does not end the relation: it is read as a row"
    'R,S,T\n\nR(a int)\n1\n\n\nS(b int)\n2\n\nT(a int)\n3\n\n'
    "in:6: an empty line where a header belongs: it is read as a relation without a name or attributes, which takes no part in the join, and the 2 lines after it are dropped up to the next empty line"
    'R,S\nR(a int)\n1\n\nS(a int)\n1\n\n'
    "in:2: the second line looks like a header, but the second line is always skipped: 'R(a int)' is not read, and the next line is read as the first header
in:3: no '(' in the header: the whole line is the relation name and is cut into items too; no blank between a name and a type: the attribute '1' has the type '1'; the header does not end with ')'; the header is read as '1(1 1)'
in:5: '1' and 'S' share no attribute: their product has 0 rows"
    'R\n\nR(a int, b int)\n1,2,3,4\n5\n1,2,\n\n'
    "in:4: row '1,2,3,4' has 4 values for 2 attributes: the last 2 are dropped
in:5: row '5' has 1 value for 2 attributes: the last 1 is read as empty
in:6: row '1,2,' has 3 values for 2 attributes: the last 1 is dropped"
    'R\n\nR(a int, b int)\n1,2\n3,4,5,6,7'
    "in:5: row '3,4,5,6,7' has 5 values for 2 attributes: on the last line, which has no line feed, the 3 values past the last attribute make further rows"
    'R,S\n\nR(a int)\n1\n\nS(a text)\n1\n\n'
    "in:6: the attribute 'a' has the type 'text' here and 'int' in the join of the relations before: it is not joined on, and the result takes this relation's value and type; 'R' and 'S' share no attribute of the same type text: their product has 1 row"
    'R,S\nskip\nR(x int\033[31mRED)\n1\n\nS(x text\033[0m)\n1\n\n'
    "in:6: the attribute 'x' has the type 'text\\x1b[0m' here and 'int\\x1b[31mRED' in the join of the relations before: it is not joined on, and the result takes this relation's value and type; 'R' and 'S' share no attribute of the same type text: their product has 1 row"
    'R,S\n\nR(\n1,2\n\nS(a int)\n1\n\n'
    "in:3: no attribute in the header: it is read as the relation 'R(' without attributes, which takes no part in the join, and the 1 line after it is dropped up to the next empty line"
    'R,S\n\nR(a int)\n1\n'
    "in:1: the command line announces 2 relations (one more than its ','), and the input holds 1: the missing 1 is read as a relation without attributes"
    'R\n\nR(a int)\n1\n\n\nS(a int)\n'
    "in:7: text after the one relation the command line announces is not read: 'S(a int)'"
    'R,S\n\nR(a int, b varchar(10))\n1,x\n\nS(a int)\n1\n'
    ""    'Staff\n\nStaff(surname char, id int)\nAnn,7\n\n'
    "in:3: the rows seem to list their values in the header's order (surname, id); they are read in name order (id, surname)"
    'Staff\n-\nStaff(surname char, id DECIMAL(10))\nAnn,7\nBob,9\n\n'
    "in:3: the rows seem to list their values in the header's order (surname, id); they are read in name order (id, surname)"
    'Staff\n\nStaff(surname char, id varchar(10))\nAnn,7\n\n'
    ""
    'Staff\n\nStaff(surname char, id int)\n7,Ann\n\n'
    ""
    'R,result\n\nR(a int)\n1\n\nresult(a int)\n1\n\n'
    "in:6: the relation is named 'result', as is the join the output ends with: the output holds two relations of that name"
  )
  for ((index = 0; index < ${#cases[@]}; index += 2)); do
    printf "${cases[index]}" >in
    run --check in
    [ "$(cat stdout)" = "${cases[index + 1]}" ] ||
      fail "case $((index / 2)): listed
$(cat stdout)
expected
${cases[index + 1]}"
    expect_silent
    expect_status $([ -n "${cases[index + 1]}" ] && echo 1 || echo 0)
  done
  # Standard input is named <stdin>.
  printf 'R\n\nR(a int,b int)\n\n' | "$natjoin" --check - >stdout 2>stderr
  status=$?
  expect_status 1
  [ "$(cat stdout)" = "<stdin>:3: ',' without a blank after it: its next byte 'b' is skipped; an attribute with the empty name, of the type 'int'; the header is read as 'R( int, a int)'" ] ||
    fail "standard input: $(cat stdout)"
  [ "$(ls)" = "$(printf 'expected\nin\ninput\ninput.orig\nstderr\nstdout')" ] || fail "files made: $(ls)"
  ;;
check_usage)
  run --check
  expect_status 2
  expect_stderr "natjoin: --check takes one input
Try 'natjoin --help' for more information."
  run --check input extra
  expect_status 2
  expect_stderr "natjoin: --check takes one input; extra argument 'extra'
Try 'natjoin --help' for more information."
  run --check input --explain
  expect_status 2
  expect_stderr "natjoin: --explain and --check cannot be given together
Try 'natjoin --help' for more information."
  # Trouble is 2, apart from the 1 of a line listed, as grep and diff do.
  run --check missing
  expect_status 2
  grep -q "^natjoin: .*missing" stderr || fail "no message for a missing input: $(cat stderr)"
  ;;
warning_after_a_run)
  # Three odd lines: a short row, a dropped value, a header cut at ','.
  printf 'R,S\n\nR(a int, b int)\n1\n2,3,4\n\nS(b int,c int)\n3,4\n\n' >odd
  run odd out
  expect_status 0
  expect_stderr "natjoin: warning: 3 lines of 'odd' look like mistakes; 'natjoin --check odd' lists them"
  cp out out.warned
  for quiet in -q --quiet; do
    run "$quiet" odd out
    expect_status 0
    expect_silent
    cmp -s out out.warned || fail "$quiet changed the output"
  done
  # A header's findings and its names under other type texts (noted after
  # its rows) count as one line.
  printf 'R,S\n\nR(a int)\n1\n\nS(a text,b int)\n1\n\n' >header
  # That name is then not joined on: the step is a product, stated in full.
  run header out
  expect_stderr "natjoin: warning: 'R' and 'S' share no attribute of the same type text: their product has 1 row
natjoin: warning: 2 lines of 'header' look like mistakes; 'natjoin --check header' lists them"
  # Rows in the header's order: read in name order, they join on nothing.
  printf 'Staff,Desk\n\nStaff(surname char, id int)\nAnn,7\n\nDesk(id int, desk char)\nd4,7\n\n' >staff
  run staff out
  expect_status 0
  expect_stderr "natjoin: warning: 1 line of 'staff' looks like a mistake; 'natjoin --check staff' lists it"
  printf 'R\n\nR(a int)\n1,2\n\n' >one
  run one out
  expect_status 0
  expect_stderr "natjoin: warning: 1 line of 'one' looks like a mistake; 'natjoin --check one' lists it"
  "$natjoin" - out <one >stdout 2>stderr
  expect_stderr "natjoin: warning: 1 line of standard input looks like a mistake; 'natjoin --check -' lists it"
  run input out
  expect_status 0
  expect_silent
  cmp -s out expected || fail "clean input: output differs"
  ;;
strict_run)
  # --strict: lines --check would list end the run with exit 1, after the
  # listing on stderr and one line; OUTPUT stays as it was, a file never
  # made, and standard output gets nothing. -q drops warnings, not this.
  printf 'Staff,R\n\nStaff(surname char, id int)\nAnn,7\n\nR(id int)\n1,2\n\n' >odd
  listed="odd:3: the rows seem to list their values in the header's order (surname, id); they are read in name order (id, surname)
odd:7: row '1,2' has 2 values for 1 attribute: the last 1 is dropped"
  printf 'old bytes\n' >out
  cp out out.before
  for quiet in "" -q; do
    # shellcheck disable=SC2086
    run --strict $quiet odd out
    expect_status 1
    expect_stderr "$listed
natjoin: 2 lines of 'odd' look like mistakes, and --strict writes no output"
    cmp -s out out.before || fail "$quiet: OUTPUT changed"
  done
  run odd new --strict
  expect_status 1
  [ ! -e new ] || fail "OUTPUT was made"
  "$natjoin" --strict - - <odd >stdout 2>stderr
  status=$?
  expect_status 1
  [ ! -s stdout ] || fail "standard output got $(cat stdout)"
  expect_stderr "$(echo "$listed" | sed 's/^odd:/<stdin>:/')
natjoin: 2 lines of standard input look like mistakes, and --strict writes no output"
  [ "$(ls)" = "$(printf 'expected\ninput\ninput.orig\nodd\nout\nout.before\nstderr\nstdout')" ] ||
    fail "files made: $(ls)"
  # A clean input runs as without --strict.
  run --strict input out
  expect_status 0
  expect_silent
  cmp -s out expected || fail "clean input: output differs"
  ;;
csv_files)
  # --csv FILE...: every FILE one relation, joined left to right, the result
  # alone as CSV, columns as they first appear in the headers; against the
  # exact bytes, a reference in Python, every thread count, standard input,
  # --to text, and each error with the output left as it was.
  cp "$top"/examples/csv/*.csv .
  files=(customers.csv orders.csv products.csv)
  printf '%s\n' 'customer_id,name,city,order_id,product_id,qty,title,price' \
    '1,"Smith, Jane",Boston,10,p1,2,"Widget, large",4.50' \
    '1,"Smith, Jane",Boston,12,p2,5,"Gadget ""Pro""",12' \
    '2,"Lee ""Al"" Bo",Denver,11,p2,1,"Gadget ""Pro""",12' >joined.csv
  for threads in 1 4; do
    run --csv -t "$threads" "${files[@]}"
    expect_status 0
    expect_silent
    cmp -s joined.csv stdout || fail "$threads threads: the result differs: $(cat stdout)"
  done
  # Two FILEs are two relations: neither is written.
  cp orders.csv orders.before
  run --csv customers.csv orders.csv
  expect_status 0
  cmp -s orders.csv orders.before || fail "a FILE was written"
  [ "$(wc -l <stdout)" -eq 5 ] || fail "two FILEs: $(cat stdout)"
  # Standard input as one FILE, and -o FILE.
  "$natjoin" --csv customers.csv - products.csv -o out.csv <orders.csv 2>stderr
  status=$?
  expect_status 0
  cmp -s joined.csv out.csv || fail "- as a FILE: the result differs"
  # Its relation is named stdin.
  "$natjoin" --csv customers.csv - --to text <orders.csv >stdout 2>stderr
  [ "$(head -n 1 stdout)" = "customers,stdin" ] || fail "- as a FILE is named: $(head -n 1 stdout)"
  grep -q '^stdin(' stdout || fail "no relation stdin in the text form"
  # --explain describes the fold of the files, the same in memory and with
  # every step on disk (the values with "" kept whole stay readable there).
  run --explain --csv "${files[@]}"
  expect_status 0
  # Names quoted, no type texts (a CSV file has none).
  [ "$(sed -n 2,3p stdout)" = 'relation 2 of 3 "orders": 4 attributes, 4 rows; joins on: "customer_id"; gives 4 rows
relation 3 of 3 "products": 3 attributes, 2 rows; joins on: "product_id"; gives 3 rows' ] ||
    fail "--explain --csv: $(cat stdout)"
  printf ',country\n1,x\n' >blank_name.csv
  printf 'country,\nx,1\n' >blank_name2.csv
  "$natjoin" --explain --csv blank_name.csv blank_name2.csv >explained 2>stderr </dev/null
  [ "$(sed -n 2p explained)" = 'relation 2 of 2 "blank_name2": 2 attributes, 1 row; joins on: "", "country"; gives 1 row' ] ||
    fail "--explain --csv, an empty name: $(cat explained)"
  [ "$(tail -n 1 stdout)" = "result: 8 attributes, $(($(wc -l <joined.csv) - 1)) rows" ] ||
    fail "--explain --csv result: $(tail -n 1 stdout)"
  sed 's/; spills [0-9]* bytes* to disk//' stdout >explained
  NATJOIN_SPILL_BLOCK_ROWS=1 "$natjoin" --explain --csv -m 2M "${files[@]}" >stdout 2>stderr ||
    fail "--explain --csv on disk: $(cat stderr)"
  sed 's/; spills [0-9]* bytes* to disk//' stdout | cmp -s - explained ||
    fail "--explain --csv on disk differs: $(cat stdout)"
  # A header without rows is an empty relation: the result has no rows.
  printf 'product_id,stock\n' >stock.csv
  run --csv "${files[@]}" stock.csv
  [ "$(cat stdout)" = 'customer_id,name,city,order_id,product_id,qty,title,price,stock' ] ||
    fail "empty relation: $(cat stdout)"
  # --to text: the text format, values in name order; --tsv the same files
  # with tabs.
  run --csv --to text customers.csv orders.csv
  expect_status 0
  [ "$(head -n 3 stdout)" = "$(printf 'customers,orders\n\ncustomers(city , customer_id , name )')" ] ||
    fail "--to text: $(head -n 3 stdout)"
  [ "$(tail -n 6 stdout)" = "$(printf '%s\n' 'result(city , customer_id , name , order_id , product_id , qty )' \
    'Boston,1,Smith, Jane,10,p1,2' 'Boston,1,Smith, Jane,12,p2,5' 'Denver,2,Lee "Al" Bo,11,p2,1' ',3,Ng,13,p3,1')" ] ||
    fail "--to text: $(tail -n 6 stdout)"
  tr ',' '\t' <orders.csv >orders.tsv
  printf 'order_id\tcustomer_id\tproduct_id\tqty\n10\t1\tp1\t2\n' >one.tsv
  run --tsv orders.tsv one.tsv
  [ "$(cat stdout)" = "$(printf 'order_id\tcustomer_id\tproduct_id\tqty\n10\t1\tp1\t2')" ] || fail "--tsv: $(cat stdout)"
  # CSV and TSV files in one run, each read as its name says; --delimiter
  # for every FILE, the result CSV.
  printf 'customer_id\tnote\n2\t"x;y"\n' >notes.tab
  run --csv customers.csv notes.tab
  [ "$(cat stdout)" = "$(printf 'customer_id,name,city,note\n2,"Lee ""Al"" Bo",Denver,x;y')" ] ||
    fail "--csv with a .tab FILE: $(cat stdout)"
  run --tsv notes.tab customers.csv
  [ "$(cat stdout)" = "$(printf 'customer_id\tnote\tname\tcity\n2\tx;y\t"Lee ""Al"" Bo"\tDenver')" ] ||
    fail "--tsv with a .csv FILE: $(cat stdout)"
  printf 'id;v\n1;"a;b"\n2;c,d\n' >semi.csv
  printf 'id|w\n2|x\n1|y\n' >pipe.txt
  run -d ';' semi.csv semi.csv
  [ "$(cat stdout)" = "$(printf 'id,v\n1,a;b\n2,"c,d"')" ] || fail "-d ';': $(cat stdout)"
  run --delimiter '|' --to tsv pipe.txt
  [ "$(cat stdout)" = "$(printf 'id\tw\n2\tx\n1\ty')" ] || fail "-d '|' --to tsv: $(cat stdout)"
  # The warning's command reads the FILEs with the same delimiter.
  printf 'id;name\n1;"Q" x\n' >quoted.txt
  run -d ';' quoted.txt semi.csv
  expect_stderr "natjoin: warning: 1 line of 'quoted.txt' looks like a mistake; 'natjoin --check --csv -d \";\" quoted.txt semi.csv' lists it"
  printf 'id\tname\n1\t"Q" x\n' >quoted_tabs.txt
  run -d '\t' quoted_tabs.txt
  expect_stderr "natjoin: warning: 1 line of 'quoted_tabs.txt' looks like a mistake; 'natjoin --check --csv -d \"\\t\" quoted_tabs.txt' lists it"
  if command -v python3 >/dev/null; then
    python3 "$top/tests/csv_join_check.py" "$natjoin" || fail "the reference in Python differs"
  fi
  # Errors: the arguments, the status, stderr less the line pointing to
  # --help; OUTPUT (out.csv) is left as it was and nothing else is made.
  printf 'order_id,customer_id,product_id\n10,1,p1\n\n11,2,p2,4\n' >ragged.csv
  # A TSV file read as CSV (not named .tsv, which would make it one), and a
  # file in UTF-16: the errors name the cause.
  printf 'zone\tname\nA\tB\nC\tD,E\n' >zones.txt
  printf '\377\376i\000d\000\n\000' >utf16.csv
  cp out.csv out.before
  ls >files.before
  enoent=$(perl -MPOSIX -e '$! = POSIX::ENOENT; print "$!"')
  cases=(
    "--csv customers.csv ragged.csv -o out.csv|1|natjoin: ragged.csv:4: 4 fields where the header has 3"
    "--csv customers.csv zones.txt -o out.csv|1|natjoin: zones.txt:3: 2 fields where the header has 1: is it tab-separated? try --tsv"
    "--csv utf16.csv -o out.csv|1|natjoin: utf16.csv: the file is UTF-16 (a byte-order mark at its start); natjoin reads UTF-8: convert it first, e.g. iconv -f UTF-16 -t UTF-8"
    "--csv --tsv customers.csv -o out.csv|2|natjoin: --csv and --tsv cannot be given together"
    "--csv nosuch.csv customers.csv -o out.csv|1|natjoin: cannot read 'nosuch.csv': $enoent"
    "--csv customers.csv . -o out.csv|1|natjoin: cannot read '.': Is a directory"
    "--csv -o out.csv|2|natjoin: --csv takes at least one FILE"
    "--csv - - -o out.csv|2|natjoin: --csv takes standard input ('-') as one FILE only"
    "--csv customers.csv -o orders.csv orders.csv|1|natjoin: cannot write 'orders.csv': it is the input file"
    "--export out.csv --csv customers.csv|1|natjoin: cannot write 'out.csv': $(perl -MPOSIX -e '$! = POSIX::ENOTDIR; print "$!"')"
    "--check --csv customers.csv orders.csv|0|"
    "--check --csv nosuch.csv|2|natjoin: cannot read 'nosuch.csv': $enoent"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r arguments expected_status message <<<"$entry"
    read -ra words <<<"$arguments"
    run "${words[@]}"
    [ "$status" -eq "$expected_status" ] || fail "$arguments: exit status $status, expected $expected_status; stderr: $(cat stderr)"
    [ "$(grep -vxF "Try 'natjoin --help' for more information." stderr)" = "$message" ] ||
      fail "$arguments: stderr was '$(cat stderr)', expected '$message'"
    cmp -s out.csv out.before || fail "$arguments: OUTPUT changed"
    cmp -s orders.csv orders.before || fail "$arguments: a FILE changed"
    [ "$(ls | grep -v '^std')" = "$(grep -v '^std' files.before)" ] || fail "$arguments: files made: $(ls)"
  done
  # --check lists every finding of every file, and exits 1.
  printf 'customer_id,b\n"x"y,1\n' >after_quote.csv
  run --check --csv ragged.csv customers.csv after_quote.csv
  expect_status 1
  [ "$(cut -d: -f1,2 stdout)" = "$(printf 'ragged.csv:4\nafter_quote.csv:2')" ] || fail "--check: $(cat stdout)"
  ;;
delimited_input_named)
  # An INPUT named as a CSV or TSV file, without --csv or --tsv: a usage
  # error that says the command, before anything is read or written, the
  # second path (OUTPUT in the text format) left as it was. --text reads it
  # as text; then, and for such a file of any other name, the warning says
  # what it looks like and the command to use.
  printf 'geonameid,country,admin1\n1,US,CA\n2,FR,11\n' >cities.csv
  printf 'country,admin1,name\nUS,CA,California\n' >admin1.csv
  printf 'country\tzone\nUS\tAmerica/New_York\n' >zone.tab
  cp admin1.csv admin1.before
  ls >files.before
  cases=(
    "cities.csv admin1.csv|natjoin: cities.csv looks like a CSV file; to join CSV files: natjoin --csv cities.csv admin1.csv"
    "-t 2 cities.csv admin1.csv|natjoin: cities.csv looks like a CSV file; to join CSV files: natjoin --csv cities.csv admin1.csv"
    "CITIES.CSV.gz admin1.csv|natjoin: CITIES.CSV.gz looks like a CSV file; to join CSV files: natjoin --csv CITIES.CSV.gz admin1.csv"
    "zone.tab admin1.csv|natjoin: zone.tab looks like a TSV file; to join TSV files: natjoin --tsv zone.tab admin1.csv"
    "x.tsv.zst -o admin1.csv|natjoin: x.tsv.zst looks like a TSV file; to join TSV files: natjoin --tsv -o admin1.csv x.tsv.zst"
    "--check cities.csv|natjoin: cities.csv looks like a CSV file; to check CSV files: natjoin --csv --check cities.csv"
    "--export admin1.csv cities.csv|natjoin: cities.csv looks like a CSV file; to export CSV files: natjoin --csv --export admin1.csv cities.csv"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r arguments message <<<"$entry"
    read -ra words <<<"$arguments"
    run "${words[@]}"
    [ "$status" -eq 2 ] || fail "$arguments: exit status $status, expected 2; stderr: $(cat stderr)"
    expect_stderr "$message"
    [ ! -s stdout ] || fail "$arguments: standard output got $(cat stdout)"
    cmp -s admin1.csv admin1.before || fail "$arguments: admin1.csv changed"
    [ "$(ls | grep -v '^std')" = "$(grep -v '^std' files.before)" ] || fail "$arguments: files made: $(ls)"
  done
  # The command it gives joins them.
  run --csv cities.csv admin1.csv
  expect_status 0
  [ "$(cat stdout)" = "$(printf 'geonameid,country,admin1,name\n1,US,CA,California')" ] || fail "--csv: $(cat stdout)"
  # --text: read as text, OUTPUT written, and the warning with the command.
  run --text cities.csv out
  expect_status 0
  expect_stderr "natjoin: warning: 2 lines of 'cities.csv' look like mistakes; 'natjoin --check cities.csv' lists them; 'cities.csv' has no relation header and looks like a CSV file; to join CSV files: natjoin --csv -o out cities.csv"
  cp zone.tab zones.txt
  run zones.txt
  expect_status 0
  expect_stderr "natjoin: warning: 1 line of 'zones.txt' looks like a mistake; 'natjoin --check zones.txt' lists it; 'zones.txt' has no relation header and looks like a TSV file; to join TSV files: natjoin --tsv zones.txt"
  # A text input with a well-formed header gets the plain warning, however
  # its first lines look.
  printf 'a,b\nc,d\nR(a int)\n1,2\n\n' >text_like
  run text_like
  expect_status 0
  expect_stderr "natjoin: warning: 2 lines of 'text_like' look like mistakes; 'natjoin --check text_like' lists them"
  ;;
fold_findings)
  # A step whose relations share no attribute: a --check finding, and a run
  # states it with the product's exact rows, counted before it is written;
  # --strict ends the run on it, with nothing written. Names with blanks at
  # their ends, or that differ only in letter case from one before, are
  # findings; the join stays byte for byte.
  python3 -c "print('city,country'); [print(f'c{i},x{i % 7}') for i in range(1500)]" >cities.csv
  python3 -c "print('code,name'); [print(f'k{i},n{i}') for i in range(700)]" >iso3166.csv
  run --csv cities.csv iso3166.csv -o out.csv
  expect_status 0
  expect_stderr "natjoin: warning: 'cities' and 'iso3166' share no attribute: their product has 1,050,000 rows"
  [ "$(wc -l <out.csv)" -eq 1050001 ] || fail "the product's rows: $(wc -l <out.csv)"
  run -q --csv cities.csv iso3166.csv -o out.csv
  expect_silent
  # On disk, on every thread: the same count.
  run --csv -m 2M -t 4 cities.csv iso3166.csv -o out.csv
  expect_stderr "natjoin: warning: 'cities' and 'iso3166' share no attribute: their product has 1,050,000 rows"
  run --check --csv cities.csv iso3166.csv
  expect_status 1
  [ "$(cat stdout)" = "iso3166.csv:1: 'cities' and 'iso3166' share no attribute: their product has 1,050,000 rows" ] ||
    fail "--check: $(cat stdout)"
  printf 'old bytes\n' >out.csv
  run --strict --csv cities.csv iso3166.csv -o out.csv
  expect_status 1
  expect_stderr "iso3166.csv:1: 'cities' and 'iso3166' share no attribute: their product has 1,050,000 rows
natjoin: 1 line of 'iso3166.csv' looks like a mistake, and --strict writes no output"
  [ "$(cat out.csv)" = "old bytes" ] || fail "--strict wrote OUTPUT"
  # The text format: a product after a join is counted from the join's rows
  # in a run; --check, which joins nothing, gives the rows per row of it.
  # A relation without rows makes a product of none.
  printf 'R,S,T,U\n\nR(a int)\n1\n2\n2\n\nS(a int, b int)\n2,5\n\nT(c int)\n1\n2\n3\n\nU(d int)\n\n' >text
  run text out
  expect_status 0
  expect_stderr "natjoin: warning: 'T' shares no attribute with the join of 'R' and 'S': their product has 6 rows
natjoin: warning: 'U' shares no attribute with the join of 'R', 'S' and 'T': their product has 0 rows"
  run --check text
  [ "$(cat stdout)" = "text:11: 'T' shares no attribute with the join of 'R' and 'S': their product has 3 rows for each row of that join
text:16: 'U' shares no attribute with the join of 'R', 'S' and 'T': their product has 0 rows" ] ||
    fail "--check text: $(cat stdout)"
  # A relation without attributes takes no part: no product.
  printf 'R,S,T\n\nR(a int)\n1\n\nS(\n\nT(a int)\n1\n\n' >none
  run none out
  expect_stderr "natjoin: warning: 1 line of 'none' looks like a mistake; 'natjoin --check none' lists it"
  # Blanks at a name's ends and letter case: listed, and the run's warning
  # counts them; the join is on the bytes as they are.
  printf 'id,country, admin1\n1,x,a\n' >a.csv
  printf 'id,Country,admin1 \n1,y,b\n' >b.csv
  run --csv a.csv b.csv
  expect_status 0
  expect_stderr "natjoin: warning: 2 lines of 'a.csv' and 'b.csv' look like mistakes; 'natjoin --check --csv a.csv b.csv' lists them"
  [ "$(cat stdout)" = "$(printf 'id,country, admin1,Country,admin1 \n1,x,a,y,b')" ] ||
    fail "the join on the bytes: $(cat stdout)"
  run --check --csv a.csv b.csv
  [ "$(cat stdout)" = "a.csv:1: the name ' admin1' begins or ends with a blank, which is part of the name: it joins only with a name of the same bytes
b.csv:1: the name 'admin1 ' begins or ends with a blank, which is part of the name: it joins only with a name of the same bytes; the name 'Country' differs only in letter case from 'country' of a relation before: names are compared byte for byte, so it is not joined on that one" ] ||
    fail "--check blanks and case: $(cat stdout)"
  # Both spellings before: the one of the same bytes is joined on.
  printf 'id,country\n1,x\n' >c.csv
  run --check --csv a.csv b.csv c.csv
  [ "$(grep -c '^c.csv' stdout)" -eq 0 ] || fail "--check, a name joined on: $(cat stdout)"
  # A value changed by its quotes is counted in the run's warning.
  printf 'id,n\n1,"Quoted" name\n' >q.csv
  run --csv q.csv c.csv
  expect_stderr "natjoin: warning: 1 line of 'q.csv' looks like a mistake; 'natjoin --check --csv q.csv c.csv' lists it"
  printf 'id\tn\n1\t"Quoted" name\n' >q.tsv
  run --tsv q.tsv
  expect_stderr "natjoin: warning: 1 line of 'q.tsv' looks like a mistake; 'natjoin --check --tsv q.tsv' lists it"
  ;;
check_lines_stay_short)
  # However many findings a line has, --check lists the first and "and N
  # more": a header of 20,000 commas gives lines of a few hundred bytes.
  python3 -c "print('R'); print(); print('R(' + ','*20000 + ')'); print('1')" >wide
  python3 -c "print(','*20000); print(','*20000)" >wide.csv
  python3 -c "print(','.join(f' a{i}' for i in range(5000)))" >blanks.csv
  for arguments in wide "--csv wide.csv" "--csv blanks.csv"; do
    # shellcheck disable=SC2086
    run --check $arguments
    expect_status 1
    longest=$(awk '{ if (length($0) > longest) longest = length($0) } END { print longest }' stdout)
    [ "$longest" -le 600 ] || fail "$arguments: a line of $longest bytes"
    grep -q 'and [0-9]* more' stdout || fail "$arguments: no count of the rest: $(cut -c1-300 stdout)"
  done
  ;;
csv_strict)
  # --strict --csv: every FILE read as --check --csv reads it before OUTPUT
  # is touched; a finding in any of them ends the run with exit 1, the
  # listing on stderr and one line, OUTPUT as it was. Clean files run as
  # without --strict.
  cp "$top"/examples/csv/*.csv .
  files=(customers.csv orders.csv products.csv)
  printf 'customer_id,note\n1,"ok"\n2,"a"b\n' >after_quote.csv
  printf 'order_id,customer_id\n10,1,x\n' >ragged.csv
  printf 'old bytes\n' >out.csv
  cp out.csv out.before
  listed="after_quote.csv:3: bytes after the closing quote of a field are kept after its quoted part: '\"a\"b' is read as 'ab'
ragged.csv:2: 3 fields where the header has 2"
  for quiet in "" -q; do
    # shellcheck disable=SC2086
    run --csv --strict $quiet customers.csv after_quote.csv orders.csv ragged.csv -o out.csv
    expect_status 1
    expect_stderr "$listed
natjoin: 1 line of 'ragged.csv' is an error and 1 line of 'after_quote.csv' looks like a mistake, and --strict writes no output"
    [ ! -s stdout ] || fail "$quiet: standard output got $(cat stdout)"
    cmp -s out.csv out.before || fail "$quiet: OUTPUT changed"
  done
  # One file with a finding, read from standard input, as TSV; no OUTPUT
  # made.
  printf 'a\tb\n1\t"x"y\n' >after_quote.tsv
  "$natjoin" --tsv --strict - -o new.tsv <after_quote.tsv >stdout 2>stderr
  status=$?
  expect_status 1
  expect_stderr "<stdin>:2: bytes after the closing quote of a field are kept after its quoted part: '\"x\"y' is read as 'xy'
natjoin: 1 line of standard input looks like a mistake, and --strict writes no output"
  [ ! -e new.tsv ] || fail "OUTPUT was made"
  # Clean files: the result, as without --strict.
  "$natjoin" --csv "${files[@]}" >expected.csv </dev/null
  run --csv --strict "${files[@]}"
  expect_status 0
  expect_silent
  cmp -s stdout expected.csv || fail "clean files: the result differs: $(cat stdout)"
  ;;
csv_export)
  # --export DIR --csv FILE...: each FILE's relation as NN-NAME.csv (names in
  # name order, every value quoted when empty), the scripts beside them; a
  # header-only file is a relation of its own; a file that cannot be read
  # makes no directory.
  printf 'id,name\n1,"Ann, A"\n2,\n' >people.csv
  printf 'stock,id\n' >empty.csv
  run --export out --csv people.csv empty.csv
  expect_status 0
  expect_silent
  [ "$(cd out && ls | tr '\n' ' ')" = "01-people.csv 02-empty.csv join.json join.sql run-dask.py run-duckdb.sql run-postgres.sql run-sqlite.sql " ] ||
    fail "--export --csv wrote $(ls out)"
  printf 'id,name,position\r\n1,"Ann, A",1\r\n2,"",2\r\n' >expected.csv
  cmp -s expected.csv out/01-people.csv || fail "01-people.csv: $(cat -A out/01-people.csv)"
  printf 'id,stock,position\r\n' >expected.csv
  cmp -s expected.csv out/02-empty.csv || fail "02-empty.csv: $(cat -A out/02-empty.csv)"
  grep -q '^JOIN r02 ON r02.c1 = r01.c1$' out/join.sql || fail "join.sql: $(cat out/join.sql)"
  # --tsv from standard input: the relation stdin.
  printf 'a\tb\n1\t"x,y"\n' | "$natjoin" --export tsv --tsv - >stdout 2>stderr
  status=$?
  expect_status 0
  printf 'a,b,position\r\n1,"x,y",1\r\n' >expected.csv
  cmp -s expected.csv tsv/01-stdin.csv || fail "--tsv -: $(ls tsv): $(cat -A tsv/01-stdin.csv)"
  # Bytes that are not UTF-8: the same warning as for INPUT.
  printf 'a\n\377\n' >latin.csv
  run --export latin --csv latin.csv
  expect_status 0
  expect_stderr "natjoin: warning: the input holds bytes that are not UTF-8, which SQL engines such as DuckDB, Spark and Trino reject"
  # A ragged file: the error, and no directory.
  printf 'id,x\n1,2,3\n' >ragged.csv
  run --export bad --csv people.csv ragged.csv
  expect_status 1
  expect_stderr "natjoin: ragged.csv:2: 3 fields where the header has 2"
  [ ! -e bad ] || fail "the directory was made for a file that cannot be read"
  ;;
*)
  fail "unknown check"
  ;;
esac
echo "ok $check"
