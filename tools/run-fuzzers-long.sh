#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a long time, all targets
# side by side, each on a corpus that grows from run to run
# (<build>/fuzz-corpus/<name>, seeded from tests/fuzz/corpus/<name>).
# Prints one line per target with its executions; an input that crashes,
# hangs or leaks is kept in <build>/fuzz-findings/<name>/ and makes the
# script fail. Builds the fuzz configuration first if it is not there.
#   tools/run-fuzzers-long.sh [BUILD_DIR] [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-1800}
# Absolute: the targets that run the core's configuration code work in a
# directory of their own.
build=$(realpath -m "$build")

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_FUZZ=ON \
    -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=OFF -DDVR_WITH_TCMALLOC=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null

shopt -s nullglob
names=()
for target in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target"); name=${name#fuzz_}
  names+=("$name")
  corpus="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  [ -d "tests/fuzz/corpus/$name" ] && cp -rn "tests/fuzz/corpus/$name/." "$corpus/"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$build/fuzz-findings/$name.log" 2>&1 &
done
echo "fuzzing ${names[*]} for ${seconds}s each, side by side"
wait || true

status=0
for name in "${names[@]}"; do
  log="$build/fuzz-findings/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(ls "$build/fuzz-findings/$name" | wc -l)
  inputs=$(ls "$build/fuzz-corpus/$name" | wc -l)
  if [ "$found" -eq 0 ] && [ -n "$runs" ]; then
    echo "$name: ${runs} executions, corpus of ${inputs} inputs, no finding"
  else
    echo "$name: ${runs:-?} executions, FINDINGS in $build/fuzz-findings/$name (log: $log)"
    status=1
  fi
done
exit $status
