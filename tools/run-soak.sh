#!/usr/bin/env bash
# Runs the real core for MINUTES under a steady mixed load with a parent and
# plugins (tests/soak/soak_test.cpp), in the native build: builds it first,
# keeps the samples of the core's resident size, threads and descriptors in
# build/soak/samples.csv, the report in build/soak/report.txt and the
# core's console in build/soak/console.txt. Fails
# (status 1, "SOAK FAILED") on a lost or doubled event, an unclean stop, a
# core.xml without the last levels, or growth after the warm-up above its
# bound.
#
# With --faults it runs the fault mode instead (tests/soak/soak_faults_test.cpp):
# a parent that restarts the core whenever it ends, plugins that crash it
# (in Open at every start, in Write, in a handler thread, on a thread of
# their own) and kills at random moments, some during saves, under the
# same load; report in build/soak/faults-report.txt. DVR_SOAK_SEED repeats
# a run's random choices (the report names its seed).
#   tools/run-soak.sh [--faults] [MINUTES]   (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=steady
if [ "${1:-}" = "--faults" ]; then
  mode=faults
  shift
fi
minutes=${1:-2}
build=${DVR_SOAK_BUILD:-build/native}
out=build/soak
mkdir -p "$out"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target soak_test >/dev/null

seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
if [ "$mode" = faults ]; then
  filter='Soak.Faults*'
  report=$out/faults-report.txt
else
  filter='Soak.Steady*'
  report=$out/report.txt
fi
echo "=== soak ($mode): $minutes minutes in $build"
status=0
DVR_SOAK_SECONDS=$seconds DVR_SOAK_SAMPLES=$out/samples.csv DVR_SOAK_CONSOLE=$out/console.txt \
  "$build/tests/soak_test" --gtest_filter="$filter" 2>&1 | tee "$report" || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test' "$report"; then
  echo "SOAK FAILED ($mode, $minutes minutes): see $report" >&2
  exit 1
fi
echo "soak passed ($mode, $minutes minutes)"
