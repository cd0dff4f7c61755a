#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build on its checked-in seed corpus
# for a fixed time each. Each target's full output is kept in
# <build>/fuzz-logs/<name>.log and an input that crashes, hangs or leaks in
# <build>/fuzz-artifacts/<name>/; the copy of the seed corpus that a run
# grows is temporary and removed however the run ends. Fails when the build
# has no fuzz target, when a target has no seed corpus, and on any finding.
#   tools/run-fuzzers.sh BUILD_DIR SECONDS_PER_TARGET
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-20}
build=$(realpath -m "$build")
logs=$build/fuzz-logs
artifacts=$build/fuzz-artifacts

shopt -s nullglob
targets=()
for target in "$build"/tests/fuzz/fuzz_*; do
  if [ -f "$target" ] && [ -x "$target" ]; then targets+=("$target"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz target in $build/tests/fuzz (configure with -DDVR_FUZZ=ON and build)" >&2
  exit 1
fi

corpus=""
trap '[ -z "$corpus" ] || rm -rf "$corpus"' EXIT
mkdir -p "$logs"
for target in "${targets[@]}"; do
  name=$(basename "$target"); name=${name#fuzz_}
  seeds=tests/fuzz/corpus/$name
  if [ ! -d "$seeds" ]; then
    echo "run-fuzzers: fuzz_$name has no seed corpus in $seeds" >&2
    exit 1
  fi
  corpus=$(mktemp -d)
  cp -r "$seeds/." "$corpus/"
  mkdir -p "$artifacts/$name"
  echo "=== fuzz $name for ${seconds}s"
  status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$name/" "$corpus" >"$logs/$name.log" 2>&1 || status=$?
  tail -n 3 "$logs/$name.log"
  rm -rf "$corpus"; corpus=""
  if [ "$status" -ne 0 ]; then
    echo "run-fuzzers: fuzz_$name failed (status $status): log $logs/$name.log, inputs in $artifacts/$name/" >&2
    exit 1
  fi
done
