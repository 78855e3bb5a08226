#!/usr/bin/env bash
# Builds natjoin and runs every test, stage by stage:
#
#   bash scripts/test.sh              the stages a change waits for: a Release
#                                     build with warnings as errors (in
#                                     build-test/), then the
#                                     same tests under AddressSanitizer and
#                                     UndefinedBehaviorSanitizer
#   bash scripts/test.sh STAGE...     the named stages, in order: release,
#                                     sanitize, tsan (ThreadSanitizer, every
#                                     test on four threads), clang (a Clang
#                                     build with warnings as errors)
#
# .ci/run runs the first two, then tsan and clang. Each stage says when it
# starts and how long it took. Installs the Debian packages it needs when they
# are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_missing.sh cmake g++ make libgtest-dev clang python3 dpkg-dev groff-base man-db \
  zlib1g-dev libzstd-dev pkg-config gzip zstd binutils

jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS

# build_and_test DIR FLAGS...: configures and builds DIR, then runs its tests
# with the environment given before the call.
build_and_test() {
  local directory=$1
  shift
  cmake -S . -B "$directory" -DNATJOIN_WERROR=ON -DNATJOIN_TESTS=ON "$@" >/dev/null
  cmake --build "$directory" -j "$jobs"
  ctest --test-dir "$directory" --output-on-failure -j "$jobs"
}

# A directory of its own: the Quick start's build/ keeps its settings (no
# tests, no -Werror), and .ci/run's later checks find the binary here.
stage_release() {
  build_and_test build-test -DCMAKE_BUILD_TYPE=Release
}

stage_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_SANITIZE=ON
}

stage_tsan() {
  NATJOIN_THREADS=4 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    build_and_test build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_TSAN=ON
}

stage_clang() {
  build_and_test build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
}

declare -A titles=(
  [release]="Release build, warnings as errors"
  [sanitize]="AddressSanitizer and UndefinedBehaviorSanitizer build"
  [tsan]="ThreadSanitizer build, every test on four threads"
  [clang]="Clang build, warnings as errors"
)

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(release sanitize)
for stage in "${stages[@]}"; do
  [ -n "${titles[$stage]+set}" ] || { echo "scripts/test.sh: no stage '$stage'" >&2; exit 2; }
done
count=0
for stage in "${stages[@]}"; do
  count=$((count + 1))
  begun=$SECONDS
  echo "== [$count/${#stages[@]}] ${titles[$stage]}"
  "stage_$stage"
  echo "== [$count/${#stages[@]}] ${titles[$stage]}: passed in $((SECONDS - begun)) s" \
    "($((SECONDS - started)) s so far)"
done
