# Shared by the benchmark scripts (sourced, not run): finding natjoin and the
# revision it was built from, sizes as natjoin's --memory-limit reads them, the
# median of a tool's runs, tests/peak_anon.py's report, and numbers grouped
# by thousands. Expects $root (the project) and, for find_natjoin, a die
# function.

# find_natjoin SCRIPT: sets natjoin to $NATJOIN (made absolute), or to
# build/natjoin, built as a Release build when missing; warns when the binary
# is not a Release build. SCRIPT names the caller in messages.
find_natjoin() {
  if [ -n "${NATJOIN:-}" ]; then
    natjoin=$NATJOIN
    case "$natjoin" in /*) ;; *) natjoin=$PWD/$natjoin ;; esac
    [ -x "$natjoin" ] || die "NATJOIN='$NATJOIN' is not an executable"
  else
    natjoin=$root/build/natjoin
    if [ ! -x "$natjoin" ]; then
      echo "$1: building $natjoin" >&2
      (cd "$root" && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DNATJOIN_TESTS=OFF >&2 \
        && cmake --build build -j 2 --target natjoin >&2)
    fi
  fi
  local cache
  cache=$(dirname "$natjoin")/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache"; then
    echo "$1: warning: $natjoin is not a Release build" >&2
  fi
}

# size_in_bytes SIZE: prints the bytes a size such as 512M gives (a number,
# then optionally K, M, G or T for powers of 1024); fails on anything else.
size_in_bytes() {
  [[ "$1" =~ ^([0-9]+)([KMGT]?)$ ]] || return 1
  local shift=0
  case "${BASH_REMATCH[2]}" in
    K) shift=10 ;;
    M) shift=20 ;;
    G) shift=30 ;;
    T) shift=40 ;;
  esac
  echo $((BASH_REMATCH[1] << shift))
}

# natjoin_revision: prints $NATJOIN_REVISION when set (a binary built
# elsewhere), else this checkout's short HEAD, noting uncommitted changes in
# src/.
natjoin_revision() {
  if [ -n "${NATJOIN_REVISION:-}" ]; then
    echo "$NATJOIN_REVISION"
    return 0
  fi
  local revision
  revision=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD -- src 2>/dev/null || revision="$revision with uncommitted changes in src/"
  echo "$revision"
}

# summarize TOOL: sets median[TOOL], minimum[TOOL] and maximum[TOOL] from the
# seconds in times[TOOL], one a line (associative arrays the caller declares).
# The median of an even count is the mean of the middle two.
summarize() {
  # shellcheck disable=SC2154  # times is the caller's
  read -r "median[$1]" "minimum[$1]" "maximum[$1]" < <(printf '%s' "${times[$1]}" | sort -g | awk '
    { t[NR] = $1 }
    END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; print m, t[1], t[NR] }')
}

# report_field NAME FILE: the value of NAME in tests/peak_anon.py's report line
# (empty when it is not there).
report_field() { sed -n "s/.*\<$1=\([-0-9.]*\).*/\1/p" "$2"; }

# group NUMBER: the number with commas between thousands (1000000 -> 1,000,000).
group() { echo "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'; }
