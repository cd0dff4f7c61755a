#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one beside its
# reference in the same program.
#   tools/run-benchmarks.sh                  full run in build/bench: five
#       repetitions of each (medians), written as a table of figures and
#       ratios to docs/benchmarks.md
#   tools/run-benchmarks.sh --smoke [DIR]    each benchmark once, briefly, no
#       timing judged (CI): uses the build directory DIR when given, else
#       builds build/bench-smoke; fails only when a benchmark crashes or
#       reports an error. It includes the end-to-end benchmarks of the real
#       core process (bench/e2e, which tools/bench-ab.sh runs for two
#       revisions), once each with a fiftieth of their work.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
dir=build/bench
case ${1:-} in
  --smoke) mode=smoke; dir=${2:-build/bench-smoke} ;;
  "") ;;
  *) echo "usage: $0 [--smoke [build-dir]]" >&2; exit 2 ;;
esac

programs=(bench_events bench_logging bench_parent_link bench_latency bench_process)

build() {
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target "${programs[@]}" "$@"
}

run_all() {
  local failed=0
  for program in "${programs[@]}"; do
    echo "=== $program"
    "$dir/bench/$program" "$@" || { echo "benchmark program $program failed" >&2; failed=1; }
  done
  return $failed
}

if [ "$mode" = smoke ]; then
  # An existing build directory is used as it is, only its benchmark
  # targets are brought up to date.
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake --build "$dir" -j"$(nproc)" --target "${programs[@]}" bench_e2e
  else
    build bench_e2e
  fi
  # The latency benchmarks send a fixed number of messages: a fiftieth here.
  DVR_BENCH_SMOKE=1 run_all --benchmark_min_time=0.01 --benchmark_repetitions=1
  echo "=== bench_e2e"
  "$dir/bench/bench_e2e" --smoke
  echo "benchmark smoke run passed"
  exit 0
fi

build
tsv=$dir/results.tsv
rm -f "$tsv"
DVR_BENCH_TSV=$tsv run_all --benchmark_min_time=0.5 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
# Written beside the document and moved into place only when whole, so that
# a failed run leaves the committed one as it was.
report=$(mktemp docs/.benchmarks.md.XXXXXX)
trap 'rm -f "$report"' EXIT
bash bench/report.sh "$tsv" "$0" > "$report"
chmod 644 "$report"
mv "$report" docs/benchmarks.md
echo "wrote docs/benchmarks.md"
