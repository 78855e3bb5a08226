#!/usr/bin/env bash
# Packaging checks, run against a configured and built tree:
#   package_test.sh manual  SOURCE BUILD   the manual page renders without warnings
#   package_test.sh package SOURCE BUILD   cmake --install and cpack -G DEB hold the
#                                          binary, the manual gzipped, the guides, the
#                                          changelog and the shell completions, each as
#                                          in the source, and the packaged binary runs
#                                          the bundled example
#   package_test.sh completions SOURCE BUILD  the bash, zsh and fish completions name
#                                          every option in the table of
#                                          src/cli/options.cc, and bash's completes
#                                          options, directories and paths where it should
set -u
check=$1
source=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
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
  # Installed path (under the prefix) and the source file it must equal.
  installed_files() {
    echo "share/doc/natjoin/README.md README.md"
    echo "share/doc/natjoin/CHANGELOG.md CHANGELOG.md"
    echo "share/doc/natjoin/format.md docs/format.md"
    echo "share/doc/natjoin/scale-out.md docs/scale-out.md"
    echo "share/doc/natjoin/copyright LICENSE"
    echo "share/bash-completion/completions/natjoin completions/natjoin.bash"
    echo "share/zsh/site-functions/_natjoin completions/_natjoin"
    echo "share/zsh/vendor-completions/_natjoin completions/_natjoin"
    echo "share/fish/vendor_completions.d/natjoin.fish completions/natjoin.fish"
  }
  # check_tree WHAT ROOT: ROOT holds the binary, the manual gzipped (and not
  # plain) and every file above as in the source.
  check_tree() {
    local what=$1 root=$2 file from
    [ -x "$root/bin/natjoin" ] || fail "$what left out bin/natjoin"
    [ ! -e "$root/share/man/man1/natjoin.1" ] || fail "$what installed the manual uncompressed"
    gzip -t "$root/share/man/man1/natjoin.1.gz" 2>/dev/null || fail "$what: no gzipped manual"
    gzip -dc "$root/share/man/man1/natjoin.1.gz" | cmp -s - "$source/docs/natjoin.1" ||
      fail "$what: the gzipped manual is not docs/natjoin.1"
    while read -r file from; do
      [ -f "$root/$file" ] || fail "$what left out $file"
      cmp -s "$root/$file" "$source/$from" || fail "$what: $file is not $from"
    done < <(installed_files)
  }
  cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
  check_tree "cmake --install" "$work/prefix"
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  deb=$(ls "$work"/natjoin_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no .deb was made"
  dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
  check_tree "the package" "$work/root/usr"
  # Every shared library the binary needs (zlib and libzstd, when it was
  # built with them) is a dependency of the package, named by the package
  # that holds it here.
  depends=$(dpkg-deb -f "$deb" Depends)
  # Each library is found where the loader finds it (a pattern would match
  # another architecture's copy first, libc6-i386's libm), and asked of dpkg
  # by that path, with and without /usr before it (a merged /usr).
  while read -r library path; do
    owner=
    for candidate in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1)
      [ -z "$owner" ] || break
    done
    [ -n "$owner" ] || fail "no package here holds $library ($path), which the binary needs"
    echo "$depends" | tr ',' '\n' | awk '{ print $1 }' | grep -qxF "$owner" ||
      fail "the package does not depend on $owner, whose $library the binary needs: $depends"
  done < <(ldd "$work/root/usr/bin/natjoin" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
  "$work/root/usr/bin/natjoin" "$source/examples/company.txt" "$work/out" </dev/null ||
    fail "the packaged binary failed"
  cmp -s "$source/examples/company.out" "$work/out" || fail "the packaged binary gave other output"
  ;;
completions)
  # Every string in the option table that is an option name as a whole.
  names=$(grep -oE '"--?[A-Za-z][A-Za-z0-9-]*"' "$source/src/cli/options.cc" | tr -d '"' | sort -u)
  # Fewer would mean the table's form changed and this grep no longer reads it.
  [ "$(echo "$names" | wc -l)" -ge 5 ] || fail "found only these names in the table: $names"
  bash_words=$(sed -n "/compgen -W '/,/'/p" "$source/completions/natjoin.bash" | tr -s " '\n" '\n\n\n')
  for name in $names; do
    echo "$bash_words" | grep -qxF -- "$name" || fail "bash does not offer $name"
    grep -qE -- "(^|[^-A-Za-z0-9])$name([^-A-Za-z0-9]|$)" "$source/completions/_natjoin" ||
      fail "zsh does not name $name"
    case $name in
    --*) fish="-l ${name#--}" ;;
    *) fish="-s ${name#-}" ;;
    esac
    grep -qE -- "$fish( |$)" "$source/completions/natjoin.fish" || fail "fish does not name $name"
  done
  if command -v zsh >/dev/null; then
    zsh -n "$source/completions/_natjoin" || fail "zsh cannot read _natjoin"
  fi
  if command -v fish >/dev/null; then
    fish -n "$source/completions/natjoin.fish" || fail "fish cannot read natjoin.fish"
  fi
  # What bash offers: (words typed, the last one being completed; expected
  # offers, one line each, sorted).
  mkdir -p "$work/tree/dir_a" "$work/tree/dir_b"
  touch "$work/tree/data.txt" "$work/tree/-odd"
  offers() {
    (
      cd "$work/tree" || exit 1
      # shellcheck source=/dev/null
      source "$source/completions/natjoin.bash"
      COMP_WORDS=(natjoin "$@")
      COMP_CWORD=$#
      _natjoin
      printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
    )
  }
  expect_offers() {
    local got
    got=$(offers "${@:2}")
    [ "$got" = "$(printf -- "$1" | sort)" ] || fail "bash after 'natjoin ${*:2}' offers '$got'"
  }
  expect_offers '--threads\n' --thr
  expect_offers '--memory-limit\n' --mem
  expect_offers '--no-pause\n--no-progress\n' --no-
  expect_offers 'dir_a\ndir_b\n' --temp-dir ''
  expect_offers 'dir_a\ndir_b\n' --export ''
  expect_offers 'dir_a\ndir_b\n' --temp-dir = ''
  expect_offers '' --threads ''
  expect_offers '-odd\ndata.txt\ndir_a\ndir_b\n' in.txt ''
  expect_offers '-odd\n' -- -o
  expect_offers '--output\n' --out
  expect_offers 'csv\n' --to c
  expect_offers 'csv\ntsv\ntext\n' --to ''
  expect_offers '-odd\ndata.txt\ndir_a\ndir_b\n' -o ''
  ;;
*)
  fail "unknown check"
  ;;
esac
echo "ok $check"
