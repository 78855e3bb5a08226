#!/usr/bin/env bash
# Compressed input, one check per call:
#   compressed_test.sh NATJOIN CHECK WITH_ZLIB WITH_ZSTD
# WITH_ZLIB and WITH_ZSTD (1 or 0) say what the tool was built with. Each
# compressed input must give what its uncompressed bytes give, given the
# same way (the bytes of OUTPUT, the exit status, standard error); an input
# whose library the tool lacks, the one line that says so.
set -u
shopt -s nullglob
natjoin=$1
check=$2
with_gzip=$3
with_zstd=$4
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAIL $check: $*"; exit 1; }

# The tools that make the inputs.
for tool in gzip zstd python3; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 0; }
done

# relations ROWS: a text input of two relations of ROWS rows each, on a key
# of which every row has one partner.
relations() {
  python3 - "$1" <<'EOF'
import sys
rows = int(sys.argv[1])
out = ["R,S", "", "R(a char, k int)"]
out += ["left%07d,%d" % (row, row) for row in range(rows)]
out += ["", "S(b char, k int)"]
out += ["right%07d,%d" % (row, rows - 1 - row) for row in range(rows)]
sys.stdout.write("\n".join(out) + "\n\n")
EOF
}

# pack HOW FILE: FILE compressed as HOW says, on standard output.
#   gz, zst: one member or frame; gz_members, zst_frames: FILE in three
#   pieces, each a member or frame of its own, one after the other (what
#   cat a.gz b.gz makes); gz_empty_first: an empty member, then FILE.
pack() {
  local how=$1 file=$2 size piece
  size=$(wc -c <"$file")
  piece=$(( size / 3 + 1 ))
  case $how in
  gz) gzip -c -n <"$file" ;;
  zst) zstd -q -c <"$file" ;;
  gz_members | zst_frames)
    split -b "$piece" "$file" piece.
    for part in piece.*; do
      if [ "$how" = gz_members ]; then gzip -c -n <"$part"; else zstd -q -c <"$part"; fi
    done
    rm -f piece.*
    ;;
  gz_empty_first) gzip -c -n </dev/null; gzip -c -n <"$file" ;;
  esac
}

# The tool's message for a FILE of KIND (gzip, zstd) when it lacks the
# library, or nothing when it has it.
lacking() {
  case $1 in
  gzip) [ "$with_gzip" = 1 ] || echo "zlib" ;;
  zstd) [ "$with_zstd" = 1 ] || echo "libzstd" ;;
  esac
}

# run DIR FEED ARGS...: natjoin ARGS... in DIR, its standard input from
# FEED (a file of DIR, given to "-" through a pipe when FEED is "|NAME",
# nothing when "none"); sets status, and leaves DIR/stdout and DIR/stderr.
run_in() {
  local dir=$1 feed=$2
  shift 2
  case $feed in
  none) (cd "$dir" && "$natjoin" "$@" </dev/null >stdout 2>stderr) ;;
  \|*) (cd "$dir" && cat "${feed#|}" | "$natjoin" "$@" >stdout 2>stderr) ;;
  *) (cd "$dir" && "$natjoin" "$@" <"$feed" >stdout 2>stderr) ;;
  esac
  status=$?
}

case $check in
same_bytes)
  # Each case: how the inputs are packed, how the input reaches the run,
  # the uncompressed run's status, and what is run. The plain run reads the same names in plain/, unpacked;
  # packed/ holds them compressed, under the same names (the first bytes
  # tell, never the name).
  relations 2000 >input
  printf 'k,a\n1,x\n2,y\n3,z\n' >a.csv
  printf 'k\tb\n3\tc\n1\td\n' >b.tsv
  : >empty
  while read -r name how feed plain_expected args; do
    rm -rf plain packed
    mkdir plain packed
    cp input a.csv b.tsv empty plain/
    for file in input a.csv b.tsv empty; do pack "$how" "$file" >"packed/$file"; done
    # shellcheck disable=SC2086
    run_in plain "$feed" $args
    plain_status=$status
    [ "$plain_status" -eq "$plain_expected" ] ||
      fail "$name: the uncompressed run's status $plain_status; stderr: $(cat plain/stderr)"
    # shellcheck disable=SC2086
    run_in packed "$feed" $args
    kind=gzip
    case $how in zst*) kind=zstd ;; esac
    library=$(lacking "$kind")
    if [ -n "$library" ]; then
      # The first input named is the first read: the message names it.
      first=
      for arg in $args; do
        case $arg in -?*) ;; *) first=$arg; break ;; esac
      done
      # --check ends with 2 on trouble, every other run with 1.
      expected=1
      case " $args " in *" --check "*) expected=2 ;; esac
      [ "$status" -eq "$expected" ] || fail "$name: status $status without $library"
      shown=$first
      [ "$first" != - ] || shown='standard input'
      grep -qxF "natjoin: $shown is $kind-compressed, and this natjoin was built without $library; unpack it first: $(
        if [ "$first" = - ]; then
          [ "$kind" = gzip ] && echo 'pipe it through gunzip -c' || echo 'pipe it through zstd -dc'
        elif [ "$kind" = gzip ]; then echo "gunzip -c $first > unpacked-$first"
        else echo "zstd -d $first -o unpacked-$first"; fi)" packed/stderr ||
        fail "$name: stderr was '$(cat packed/stderr)'"
      [ ! -e packed/output ] || fail "$name: an output was made"
      continue
    fi
    [ "$status" -eq "$plain_status" ] ||
      fail "$name: status $status, the uncompressed input's $plain_status; stderr: $(cat packed/stderr)"
    cmp -s plain/stdout packed/stdout || fail "$name: standard output differs"
    cmp -s plain/stderr packed/stderr ||
      fail "$name: stderr '$(cat packed/stderr)', the uncompressed input's '$(cat plain/stderr)'"
    if [ -e plain/output ]; then
      cmp -s plain/output packed/output || fail "$name: the output differs"
    else
      [ ! -e packed/output ] || fail "$name: an output was made"
    fi
  done <<'CASES'
text_gz                 gz             none       0  input output
text_zst                zst            none       0  input output
text_gz_members         gz_members     none       0  input output
text_zst_frames         zst_frames     none       0  input output
text_gz_empty_first     gz_empty_first none       0  input output
text_gz_threads         gz             none       0  -t4 input output
text_gz_pipe            gz             |input     0  - output
text_zst_pipe           zst            |input     0  - output
text_gz_stdin_file      gz             input      0  - output
text_zst_stdin_file     zst            input      0  - output
text_empty_gz           gz             none       0  empty output
text_empty_zst          zst            none       0  empty output
text_check_gz           gz             none       0  --check input
text_stdout_zst         zst            none       0  input
csv_gz                  gz             none       0  --csv a.csv a.csv --output=output
csv_zst                 zst            none       0  --csv a.csv a.csv --output=output
tsv_gz_members          gz_members     none       0  --tsv b.tsv b.tsv --output=output
tsv_zst_frames          zst_frames     none       0  --tsv b.tsv b.tsv --output=output
csv_gz_pipe             gz             |a.csv     0  --csv - a.csv --output=output
csv_zst_stdin_file      zst            a.csv      0  --csv - a.csv --output=output
csv_empty_gz            gz             none       1  --csv empty a.csv --output=output
csv_empty_zst           zst            none       1  --csv empty a.csv --output=output
CASES
  ;;
faults)
  # A compressed input that is cut short, corrupt, followed by bytes of no
  # member or frame, or whose frame asks a window larger than natjoin takes: one line naming it and what is wrong, status 1, and
  # OUTPUT as it was. Near misses (a start one byte off a magic number, a
  # name ending in .gz) are read as they are.
  relations 300 >input
  printf 'k,a\n1,x\n' >a.csv
  gzip -c -n input >input.gzip
  zstd -q -c input >input.zstd
  gzip -c -n a.csv >a.csv.gz
  while read -r name kind make feed args; do
    [ -z "$(lacking "$kind")" ] || { echo "$name: skipped, built without $(lacking "$kind")"; continue; }
    rm -rf run
    mkdir run
    cp a.csv run/
    case $make in
    truncated) head -c -9 "input.$kind" >run/bad ;;
    magic_only) if [ "$kind" = gzip ]; then printf '\037\213'; else printf '\050\265\057\375'; fi >run/bad ;;
    flipped)
      # One byte of the compressed data, a third of the way in, changed.
      python3 -c 'import sys; data = bytearray(open(sys.argv[1], "rb").read()); data[len(data) // 3] ^= 0x55; sys.stdout.buffer.write(data)' \
        "input.$kind" >run/bad
      ;;
    trailing) { cat "input.$kind"; echo 'not compressed'; } >run/bad ;;
    csv_truncated) head -c -9 a.csv.gz >run/bad ;;
    # From a pipe zstd cannot fit the window to the size: --long=27 asks 128 MiB.
    long_window) zstd -q --long=27 -c <input >run/bad ;;
    esac
    printf 'kept\n' >run/output
    run_in run "$feed" $args
    [ "$status" -eq 1 ] || fail "$name: status $status; stderr: $(cat run/stderr)"
    shown=bad
    [ "$feed" = none ] || shown='standard input'
    [ "$(wc -l <run/stderr)" -eq 1 ] || fail "$name: stderr was '$(cat run/stderr)'"
    case $make in
    truncated | magic_only | csv_truncated) reason="it ends inside a $kind $([ "$kind" = gzip ] && echo member || echo frame) (is it truncated?)" ;;
    long_window) reason="its zstd frames need a window of more than 8 MiB (written with --long or --ultra), which natjoin does not take; unpack it first with zstd -d" ;;
    trailing) reason="it goes on after its last $kind $([ "$kind" = gzip ] && echo member || echo frame) with bytes that are not $kind data" ;;
    *) reason="the $kind data is corrupt (*)" ;;
    esac
    # shellcheck disable=SC2053
    [[ "$(cat run/stderr)" == "natjoin: cannot read '$shown': "$reason ]] ||
      fail "$name: stderr was '$(cat run/stderr)', expected 'cannot read '$shown': $reason'"
    [ "$(cat run/output)" = kept ] || fail "$name: OUTPUT was changed"
    [ "$(ls -A run | tr '\n' ' ')" = "a.csv bad output stderr stdout " ] || fail "$name: files left: $(ls -A run)"
  done <<'CASES'
truncated_gz       gzip  truncated      none       bad output
truncated_zst      zstd  truncated      none       bad output
magic_only_gz      gzip  magic_only     none       bad output
magic_only_zst     zstd  magic_only     none       bad output
flipped_gz         gzip  flipped        none       bad output
flipped_zst        zstd  flipped        none       bad output
trailing_gz        gzip  trailing       none       bad output
trailing_zst       zstd  trailing       none       bad output
truncated_gz_pipe  gzip  truncated      |bad       - output
flipped_zst_stdin  zstd  flipped        bad        - output
csv_truncated_gz   gzip  csv_truncated  none       --csv bad a.csv --output=output
csv_trailing_zst   zstd  trailing       none       --csv a.csv bad --output=output
long_window_zst    zstd  long_window    none       bad output
CASES
  # Near misses, read as they are: the text format's bytes from a file whose
  # start is one byte off gzip's, and whose name ends in .gz.
  { printf '\037\214'; cat input; } >near.gz
  "$natjoin" near.gz near.out </dev/null 2>stderr
  status=$?
  [ "$status" -eq 0 ] || fail "near.gz: status $status; stderr: $(cat stderr)"
  ! grep -qi 'gzip\|compress' stderr || fail "near.gz: read as compressed: $(cat stderr)"
  # The input is the compressed file, for the test that OUTPUT is not an
  # input: by its path and by a hard link, it is left as it was.
  for kind in gzip zstd; do
    [ -z "$(lacking "$kind")" ] || continue
    cp "input.$kind" same
    ln same same.link
    for output in same same.link; do
      "$natjoin" same "$output" </dev/null 2>stderr
      status=$?
      [ "$status" -eq 1 ] || fail "$kind to $output: status $status; stderr: $(cat stderr)"
      [ "$(cat stderr)" = "natjoin: cannot write '$output': it is the input file" ] ||
        fail "$kind to $output: stderr was '$(cat stderr)'"
      cmp -s same "input.$kind" || fail "$kind to $output: the input was changed"
    done
    rm -f same same.link
  done
  ;;
through_temp_dir)
  # A compressed input longer than memory's share of a stream (an eighth of
  # -m 2M) goes on into the temporary directory, as a long stream on
  # standard input does: the run writes the unpacked bytes there (its
  # written bytes exceed the uncompressed run's, which maps its file, by at
  # least the input's size), its anonymous memory stays within the budget
  # plus 32 MiB, less than the input, and the directory is empty after it.
  # On one thread, so that the two runs write the same otherwise.
  [ -r /proc/self/status ] || { echo "skipped: no /proc"; exit 0; }
  relations 1300000 >input
  python3 -c 'import sys; print("k,a"); [print("%d,value%09d" % (row, row)) for row in range(300000)]' >a.csv
  mkdir temp
  while read -r name kind args; do
    [ -z "$(lacking "$kind")" ] || { echo "$name: skipped, built without $(lacking "$kind")"; continue; }
    for plain in $args; do [ "${plain#-}" = "$plain" ] && break; done
    if [ "$kind" = gzip ]; then gzip -c -n "$plain" >packed; else zstd -q -c "$plain" >packed; fi
    # shellcheck disable=SC2086
    python3 "$top/tests/peak_anon.py" --report plain.report -- \
      "$natjoin" -q -t 1 -m 2M --temp-dir temp ${args//OUT/plain.out} </dev/null 2>stderr ||
      fail "$name: the uncompressed run failed: $(cat stderr)"
    # shellcheck disable=SC2046
    python3 "$top/tests/peak_anon.py" --report packed.report -- \
      "$natjoin" -q -t 1 -m 2M --temp-dir temp $(echo "${args//OUT/packed.out}" | sed "s/$plain/packed/") </dev/null 2>stderr ||
      fail "$name: the compressed run failed: $(cat stderr)"
    echo "$name: $(cat plain.report); compressed: $(cat packed.report)"
    cmp -s plain.out packed.out || fail "$name: the output differs"
    field() { sed -E "s/.*$1=([0-9-]+).*/\1/" "$2"; }
    written=$(( $(field wchar packed.report) - $(field wchar plain.report) ))
    [ "$written" -ge "$(wc -c <"$plain")" ] ||
      fail "$name: $written bytes more written than the uncompressed run: not through the temporary directory"
    if [ "$plain" = input ]; then
      peak_kib=$(field peak_rss_anon_kib packed.report)
      [ "$peak_kib" -le $(( (2 + 32) * 1024 )) ] ||
        fail "$name: peak anonymous memory $peak_kib KiB is over the budget plus 32 MiB"
    fi
    [ -z "$(ls -A temp)" ] || fail "$name: left in the temporary directory: $(ls -A temp)"
    rm -f plain.out packed.out packed
  done <<'CASES'
text_gz    gzip  input OUT
text_zst   zstd  input OUT
csv_gz     gzip  --csv a.csv a.csv --output=OUT
CASES
  ;;
*) fail "no such check" ;;
esac
exit 0
