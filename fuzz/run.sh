#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each of them for SECONDS, one after the other:
#
#   bash fuzz/run.sh SECONDS [TARGET...]      (targets: run_fuzzer join_fuzzer csv_fuzzer)
#
# Each target keeps its corpus in build-fuzz/work/TARGET/corpus, seeded from
# tests/golden/*.in and growing from run to run; whatever it finds (crash-*,
# leak-*, timeout-*, oom-*) is left in build-fuzz/work/TARGET/. Exits non-zero
# when any target found a fault. Reproduce one with
#   build-fuzz/TARGET build-fuzz/work/TARGET/crash-...
# and turn it into a golden case named for the fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(run_fuzzer join_fuzzer csv_fuzzer)

bash scripts/install_missing.sh cmake make clang-14 libclang-rt-14-dev

build=build-fuzz
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 -- --no-print-directory

# The longest input each target looks at (its cap), and its dictionary: the
# join target decodes its bytes as choices, so the format's tokens mean
# nothing to it; the CSV target takes its first byte as choices and the rest
# as a file.
declare -A max_len=([run_fuzzer]=4096 [join_fuzzer]=1024 [csv_fuzzer]=4096)
declare -A dictionary=([run_fuzzer]=fuzz/natjoin.dict [join_fuzzer]= [csv_fuzzer]=fuzz/csv.dict)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  [ -n "${max_len[$target]+set}" ] || { echo "fuzz/run.sh: unknown target '$target'" >&2; exit 2; }
  work=$build/work/$target
  mkdir -p "$work/corpus"
  for seed in tests/golden/*.in; do cp "$seed" "$work/corpus/golden-$(basename "$seed")"; done
  options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10
           -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/")
  [ -z "${dictionary[$target]}" ] || options+=(-dict="${dictionary[$target]}")

  echo "== $target for $seconds s: $build/$target ${options[*]} $work/corpus"
  if "$build/$target" "${options[@]}" "$work/corpus" >"$work/log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|stat::peak_rss_mb)' "$work/log" || true
    echo "   corpus: $(find "$work/corpus" -type f | wc -l) inputs"
  else
    echo "   FAULT found by $target; its report:"
    grep -vE '^#[0-9]+' "$work/log" | tail -n 60
    ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|   input: $work/|" || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: faults found by: ${failed[*]}" >&2
  exit 1
fi
