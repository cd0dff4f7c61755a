#!/usr/bin/env bash
# Runs the stop-under-load stress test (tests/e2e/stress_stop_test.cpp) with
# many iterations per stop kind, in the sanitizer builds that tools/run-tests.sh
# makes (or the build directories given): a signal, a stop packet and the
# parent going away, each while plugins flood the core. The runs of the
# last kind go 20 at a time, each taking the core's minute after a lost
# parent.
#   tools/run-stress.sh [ITERATIONS] [BUILD_DIR...]
set -euo pipefail
cd "$(dirname "$0")/.."
iterations=${1:-100}
shift || true
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(build/asan build/tsan)

for build in "${builds[@]}"; do
  if [ ! -x "$build/tests/e2e_tests" ]; then
    echo "no $build/tests/e2e_tests: build it first (tools/run-tests.sh asan tsan)" >&2
    exit 2
  fi
  echo "=== stress: $iterations iterations per stop kind in $build"
  DVR_STRESS_ITERATIONS=$iterations ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    TSAN_OPTIONS=second_deadlock_stack=1 "$build/tests/e2e_tests" --gtest_filter='StressStop.*'
done
