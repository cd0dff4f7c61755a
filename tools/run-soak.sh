#!/usr/bin/env bash
# Runs the real core for MINUTES under a steady mixed load with a parent and
# plugins (tests/soak/soak_test.cpp), in the native build: builds it first,
# keeps the samples of the core's resident size, threads and descriptors in
# build/soak/samples.csv, the report in build/soak/report.txt and the
# core's console in build/soak/console.txt. Fails
# (status 1, "SOAK FAILED") on a lost or doubled event, an unclean stop, a
# core.xml without the last levels, or growth after the warm-up above its
# bound.
#   tools/run-soak.sh [MINUTES]   (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-2}
build=${DVR_SOAK_BUILD:-build/native}
out=build/soak
mkdir -p "$out"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target soak_test >/dev/null

seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
echo "=== soak: $minutes minutes in $build"
status=0
DVR_SOAK_SECONDS=$seconds DVR_SOAK_SAMPLES=$out/samples.csv DVR_SOAK_CONSOLE=$out/console.txt \
  "$build/tests/soak_test" 2>&1 | tee "$out/report.txt" || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \] 1 test' "$out/report.txt"; then
  echo "SOAK FAILED ($minutes minutes): see $out/report.txt and $out/samples.csv" >&2
  exit 1
fi
echo "soak passed ($minutes minutes)"
