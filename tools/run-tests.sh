#!/usr/bin/env bash
# Installs what is missing, checks the rules of the sources (the layering
# of the folders, tools/check-layers.py, and the format of the changed
# lines, tools/check-format.sh), then builds and runs the whole test suite in
# every configuration: native x86_64, 32-bit x86, and native under
# AddressSanitizer+UndefinedBehaviorSanitizer (a Debug build, so that the
# assertions of the threading contracts run too) and under ThreadSanitizer;
# the native and i386 binaries, built and installed, are checked for their
# hardening (tools/check-hardening.sh); then runs each fuzz target briefly
# on its seed corpus and each benchmark once, and the soak for two minutes
# and its fault mode for two more.
# Every build treats compiler warnings as errors (DVR_WERROR). Stops at the
# first configuration that fails; a configuration that cannot run (no fuzz
# target, no benchmark program) fails too, it is never skipped.
#   tools/run-tests.sh [rules|native|i386|asan|tsan|fuzz|bench|soak ...]   (default: all)
# DVR_JOBS sets the parallel build jobs and tests (default: the processors
# this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=${DVR_JOBS:-$(nproc)}
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(rules native i386 asan tsan fuzz bench soak)

configure() {
  local dir=$1; shift
  cmake -S . -B "build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_WERROR=ON "$@" >/dev/null
  cmake --build "build/$dir" -j"$jobs"
}

run_suite() {
  local dir=$1
  echo "=== test suite: $dir"
  # Every test carries its own TIMEOUT property (tests/CMakeLists.txt).
  ctest --test-dir "build/$dir" -j"$jobs" --output-on-failure
}

for config in "${configs[@]}"; do
  case $config in
    rules) python3 tools/check-layers.py; bash tools/check-format.sh ;;
    native) configure native; run_suite native; bash tools/check-hardening.sh build/native ;;
    i386)
      # The benchmarks are measured on the native build alone.
      configure i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DDVR_BUILD_BENCH=OFF; run_suite i386
      bash tools/check-hardening.sh build/i386 ;;
    asan)
      # Debug: without NDEBUG the contract checks (src/process/contract_checks.h,
      # AssertOnIoThread) run; unoptimised, it builds in half the time and
      # its suite runs about a fifth longer (docs/design.md, "Layers and naming").
      configure asan -DCMAKE_BUILD_TYPE=Debug -DDVR_SANITIZE=address,undefined -DDVR_BUILD_BENCH=OFF
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 run_suite asan ;;
    tsan)
      configure tsan -DDVR_SANITIZE=thread -DDVR_BUILD_BENCH=OFF
      TSAN_OPTIONS=second_deadlock_stack=1 run_suite tsan ;;
    fuzz)
      CC=clang CXX=clang++ configure fuzz -DDVR_FUZZ=ON -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=OFF -DDVR_WITH_TCMALLOC=OFF
      bash tools/run-fuzzers.sh build/fuzz 20 ;;
    bench)
      # The smoke run only shows that each benchmark runs: the native build
      # of this run serves, when there is one, instead of a build of its own.
      if [ -f build/native/CMakeCache.txt ]; then
        bash tools/run-benchmarks.sh --smoke build/native
      else
        bash tools/run-benchmarks.sh --smoke
      fi ;;
    soak) bash tools/run-soak.sh 2 && bash tools/run-soak.sh --faults 2 ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
done
echo "all configurations passed: ${configs[*]}"
