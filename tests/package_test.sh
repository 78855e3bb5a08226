#!/usr/bin/env bash
# Packaging checks, run against a configured and built tree:
#   package_test.sh manual  SOURCE BUILD   the manual page renders without warnings
#   package_test.sh package SOURCE BUILD   cmake --install and cpack -G DEB hold the
#                                          binary, the manual and the README, and the
#                                          packaged binary runs the bundled example
set -u
check=$1
source=$2
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $check: $*"; exit 1; }

case $check in
manual)
  warnings=$(groff -ww -z -man "$source/docs/natjoin.1" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$source/docs/natjoin.1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns: $warnings"
  fi
  for section in NAME SYNOPSIS DESCRIPTION "FILE FORMAT" "JOIN RULES" "EXIT STATUS" \
    DIAGNOSTICS EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?$" "$source/docs/natjoin.1" || fail "no section $section"
  done
  ;;
package)
  cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
  for file in bin/natjoin share/man/man1/natjoin.1 share/doc/natjoin/README.md share/doc/natjoin/copyright; do
    [ -f "$work/prefix/$file" ] || fail "cmake --install left out $file"
  done
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb=$(ls "$work"/natjoin_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no .deb was made"
  dpkg-deb -c "$deb" >"$work/contents" || fail "dpkg-deb -c failed"
  for file in ./usr/bin/natjoin ./usr/share/man/man1/natjoin.1 ./usr/share/doc/natjoin/README.md ./usr/share/doc/natjoin/copyright; do
    grep -q " $file\$" "$work/contents" || fail "the package lacks $file"
  done
  dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
  cmp -s "$source/LICENSE" "$work/root/usr/share/doc/natjoin/copyright" ||
    fail "the package's copyright file is not the license"
  "$work/root/usr/bin/natjoin" "$source/examples/company.txt" "$work/out" </dev/null ||
    fail "the packaged binary failed"
  cmp -s "$source/examples/company.out" "$work/out" || fail "the packaged binary gave other output"
  ;;
*)
  fail "unknown check"
  ;;
esac
echo "ok $check"
