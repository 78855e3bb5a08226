#!/usr/bin/env bash
# Builds natjoin and runs every test: first a Release build with warnings as
# errors, then again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then under ThreadSanitizer with four threads, and builds it once more with
# Clang. Installs the Debian packages it needs
# when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_missing.sh cmake g++ make libgtest-dev clang python3 dpkg-dev groff-base man-db

jobs=$(nproc 2>/dev/null || echo 2)

echo "== Release build, warnings as errors"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DNATJOIN_WERROR=ON -DNATJOIN_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_WERROR=ON \
  -DNATJOIN_TESTS=ON -DNATJOIN_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build, every test on four threads"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATJOIN_WERROR=ON \
  -DNATJOIN_TESTS=ON -DNATJOIN_TSAN=ON
cmake --build build-tsan -j "$jobs"
NATJOIN_THREADS=4 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== Clang build, warnings as errors"
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DNATJOIN_WERROR=ON -DNATJOIN_TESTS=ON
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang --output-on-failure -j "$jobs"
