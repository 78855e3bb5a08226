# Shared by the benchmark scripts (sourced, not run): finding natjoin, and
# sizes as natjoin's --memory-limit reads them. Expects $root (the project)
# and a die function.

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
