#!/usr/bin/env bash
# The Windows build, for real: cross-compiled with MinGW-w64 (statically, so
# natjoin.exe needs no DLL), packed by cpack as natjoin-VERSION-win64.zip
# (one folder natjoin-VERSION-win64 holding natjoin.exe, the guides, the
# changelog and the license), and the natjoin.exe from that zip run under
# Wine in a fresh WINEPREFIX:
#   - every golden case: the output must end its lines with CR LF and equal
#     the expected output once CR LF is read as LF;
#   - the error paths: a missing input, a directory, the same file twice, an
#     output folder that does not exist;
#   - --help and --explain;
#   - the pause step: with standard input from a file, no PAUSE (no prompt, no key read)
#     and the output is complete.
# Installs what it needs (MinGW-w64, Wine) when missing.
#   bash scripts/windows_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install_missing.sh g++-mingw-w64-x86-64-posix wine64 cmake unzip

build=build-windows-cmake
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DNATJOIN_TESTS=OFF -DNATJOIN_WERROR=ON >/dev/null
cmake --build "$build" -j 2 -- --no-print-directory >/dev/null
version=$(sed -n 's/^project(natjoin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$build/natjoin-$version-win64.zip
[ -f "$zip" ] || { echo "windows: cpack made no $zip"; exit 1; }

work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
# Every entry lies in the one top folder.
listing=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' ' ')
top=natjoin-$version-win64
expected="$top/ $top/CHANGELOG.md $top/LICENSE $top/README.md $top/format.md $top/natjoin.exe $top/scale-out.md "
if [ "$listing" != "$expected" ] && [ "$listing" != "${expected#"$top/ "}" ]; then
  echo "windows: the zip holds $listing"
  exit 1
fi
unzip -q "$zip" -d "$work/zip"
exe=$work/zip/$top/natjoin.exe
export WINEPREFIX=$work/prefix WINEDEBUG=-all
wineboot --init >/dev/null 2>&1 || true
wineserver -w

fail() { echo "windows: FAIL $*"; failed=1; }
failed=0

# run ARGS...: natjoin.exe under Wine, standard input from a file of one line.
printf '\n' >"$work/enter"
run() {
  status=0
  (cd "$work" && wine "$exe" "$@" <"$work/enter" >"$work/stdout" 2>"$work/stderr") || status=$?
}

# Every line of FILE ends in CR LF, and FILE read with CR LF as LF is EXPECTED.
same_with_crlf() {
  python3 - "$1" "$2" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
expected = open(sys.argv[2], "rb").read()
lines = data.split(b"\n")
if lines[-1] != b"" or any(not line.endswith(b"\r") for line in lines[:-1]):
    sys.exit("a line does not end in CR LF")
as_lf = b"".join(line[:-1] + b"\n" for line in lines[:-1])
if as_lf != expected:
    sys.exit("the output differs once CR LF is read as LF")
EOF
}

cases=0
for input in tests/golden/*.in; do
  name=$(basename "$input" .in)
  cp "$input" "$work/case.in"
  case $name in
  explain_*)
    run --explain case.in
    cp "$work/stdout" "$work/case.out"
    ;;
  *)
    # -q: several cases are odd on purpose; their warning is tested on Linux.
    run -q case.in case.out
    # Standard input is a file: no prompt, nothing on standard output.
    if [ -s "$work/stdout" ]; then
      fail "$name: standard output: $(head -c 200 "$work/stdout")"
    fi
    ;;
  esac
  if [ "$status" -ne 0 ]; then
    fail "$name: exit status $status: $(head -c 200 "$work/stderr")"
    continue
  fi
  if [ -s "$work/stderr" ]; then fail "$name: stderr: $(head -c 200 "$work/stderr")"; fi
  message=$(same_with_crlf "$work/case.out" "tests/golden/$name.out" 2>&1) || fail "$name: $message"
  cases=$((cases + 1))
done

# The error paths: the message, exit status 1, nothing changed.
printf 'R\r\n\r\nR(a int)\r\n1\r\n' >"$work/in.txt"
cp "$work/in.txt" "$work/in.orig"
expect_failure() {
  local what=$1 expected=$2
  shift 2
  run "$@"
  if [ "$status" -ne 1 ]; then fail "$what: exit status $status"; fi
  tr -d '\r' <"$work/stderr" >"$work/message"
  if [ "$(cat "$work/message")" != "$expected" ]; then
    fail "$what: stderr '$(cat "$work/message")', expected '$expected'"
  fi
  if ! cmp -s "$work/in.txt" "$work/in.orig"; then fail "$what: the input was changed"; fi
}
expect_failure "a missing input" "natjoin: cannot read 'missing.txt': No such file or directory" missing.txt out.txt
mkdir "$work/folder"
expect_failure "a directory as input" "natjoin: cannot read 'folder': Permission denied" folder out.txt
expect_failure "the same file twice" "natjoin: cannot write 'in.txt': it is the input file" in.txt in.txt
expect_failure "an output folder that does not exist" \
  "natjoin: cannot write 'nowhere\\out.txt': No such file or directory" in.txt 'nowhere\out.txt'

run --help
if [ "$status" -ne 0 ] || ! grep -q 'Usage: natjoin' "$work/stdout"; then fail "--help: status $status"; fi

# The pause: with standard input from a file there is no console to ask, so
# PAUSE is not run: no prompt on standard output, no key read from the file.
printf 'x\r\n' >"$work/keys"
(cd "$work" && wine "$exe" in.txt out.txt <keys >stdout 2>stderr)
status=$?
printf 'R\n\nR(a int)\n1\n\nresult(a int)\n1\n\n' >"$work/expected"
if [ "$status" -ne 0 ]; then fail "the pause: exit status $status"; fi
if [ -s "$work/stdout" ]; then fail "the pause: standard output: $(cat "$work/stdout")"; fi
message=$(same_with_crlf "$work/out.txt" "$work/expected" 2>&1) || fail "the pause: $message"

if [ "$failed" -ne 0 ]; then
  echo "windows: natjoin.exe under Wine failed (see above)"
  exit 1
fi
echo "windows: $zip; under Wine $(wine --version): $cases golden cases in CR LF, 4 error paths, --help, --explain and the pause: ok"
