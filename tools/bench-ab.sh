#!/usr/bin/env bash
# A/B comparison of the real core process: builds the core of two
# revisions and runs the end-to-end benchmarks (bench/e2e) of both
# alternately, A B A B ..., on the same pinned processors, then prints each
# figure's median and spread (min-max) for both, their ratio B/A, and a
# flag where B lies wholly outside A's spread.
#   tools/bench-ab.sh [options] REV_A REV_B
#     REV       any revision git knows, or "." for this checkout as it
#               stands (uncommitted changes included)
#     --rounds N     runs of each side (default 4)
#     --cpus LIST    processors to pin every run to (default: the last four)
#     --only GROUPS  benchmark groups, comma-separated: queued, queued-latency,
#                    sockets, log, broadcast, startup, resident (default: all)
#     --i386         the 32-bit x86 build (the product's target) of the
#                    cores, the program and its plugins
# The benchmark program and its plugins are built from this checkout
# alone, so that a revision older than them can be measured: from each
# revision only the core executable is taken (the plugin interface is
# stable). Each revision is built (RelWithDebInfo) in a temporary worktree
# under build/bench-ab; its core is kept there by commit, so a second
# comparison with the same revision builds nothing. The raw figures go to
# build/bench-ab/last.tsv, the table to standard output. A second
# comparison in the same checkout waits until the first has ended.
# DVR_JOBS sets the parallel build jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--rounds N] [--cpus LIST] [--only GROUPS] [--i386] REV_A REV_B" >&2; exit 2; }

rounds=4
processors=$(nproc)
cpus=$((processors > 4 ? processors - 4 : 0))-$((processors - 1))
only=
arch=native
revs=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --cpus) [ $# -ge 2 ] || usage; cpus=$2; shift 2 ;;
    --only) [ $# -ge 2 ] || usage; only=$2; shift 2 ;;
    --i386) arch=i386; shift ;;
    -*) usage ;;
    *) revs+=("$1"); shift ;;
  esac
done
[ ${#revs[@]} -eq 2 ] || usage
case $rounds in ''|*[!0-9]*|0) usage ;; esac

jobs=${DVR_JOBS:-4}
work=build/bench-ab
mkdir -p "$work/cores"
# One comparison at a time in a checkout: two would share its worktrees
# and kept cores, and disturb each other's figures on the same processors.
exec 9>"$work/lock"
if ! flock -n 9; then
  echo "another comparison runs in this checkout: waiting for it to end" >&2
  flock 9
fi
worktrees=()
cleanup() {
  for tree in "${worktrees[@]}"; do
    git worktree remove --force "$tree" >/dev/null 2>&1 || true
  done
}
trap cleanup EXIT

# The configure options of a tree for this run's architecture.
arch_options() {
  local src=$1
  if [ $arch = i386 ]; then
    [ -f "$src/cmake/i386-toolchain.cmake" ] || { echo "no i386 toolchain file in $src" >&2; exit 2; }
    echo "-DCMAKE_TOOLCHAIN_FILE=$src/cmake/i386-toolchain.cmake"
  fi
}

tool=$work/tool-$arch
build_tool() {
  cmake -S . -B "$tool" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_BUILD_TESTS=OFF \
    -DDVR_BUILD_BENCH=ON $(arch_options "$PWD") >/dev/null
  nice -n 5 cmake --build "$tool" -j"$jobs" --target bench_e2e core >/dev/null
}

# Prints the path of the revision's core executable, building it first
# when this commit's core is not kept yet.
core_of() {
  local rev=$1
  if [ "$rev" = . ]; then
    echo "$tool/core"
    return
  fi
  local sha
  sha=$(git rev-parse --verify --quiet "$rev^{commit}") || { echo "unknown revision: $rev" >&2; exit 2; }
  local kept=$work/cores/$sha-$arch/core
  if [ ! -x "$kept" ]; then
    local src=$work/src-$sha build=$work/build-$sha-$arch
    # What an interrupted run left: its directory, or its registration alone.
    git worktree remove --force "$src" >/dev/null 2>&1 || rm -rf "$src"
    git worktree prune
    git worktree add --detach "$src" "$sha" >/dev/null
    worktrees+=("$src")
    echo "building the core of $rev ($sha)" >&2
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVR_BUILD_TESTS=OFF \
      -DDVR_BUILD_BENCH=OFF $(arch_options "$PWD/$src") >/dev/null
    nice -n 5 cmake --build "$build" -j"$jobs" --target core >/dev/null
    mkdir -p "$(dirname "$kept")"
    cp "$build/core" "$kept.tmp" && mv "$kept.tmp" "$kept"
    git worktree remove --force "$src"
    rm -rf "$build"
  fi
  echo "$kept"
}

describe() {
  if [ "$1" = . ]; then echo "this checkout"; else git log -1 --format='%h %s' "$1" | cut -c1-60; fi
}

echo "building the benchmark program from this checkout" >&2
build_tool
core_a=$(core_of "${revs[0]}")
core_b=$(core_of "${revs[1]}")
driver=$tool/bench/bench_e2e
raw=$work/last.tsv
: > "$raw"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

for round in $(seq 1 "$rounds"); do
  for side in A B; do
    core=$core_a
    [ $side = B ] && core=$core_b
    echo "round $round of $rounds: $side" >&2
    # The lock's descriptor stays here: the core gets no more than its parent would give.
    taskset -c "$cpus" "$driver" --core "$core" ${only:+--only "$only"} 9>&- |
      awk -v side=$side -v round="$round" -F '\t' '{ print side "\t" round "\t" $0 }' >> "$raw"
  done
done

echo "A: ${revs[0]} ($(describe "${revs[0]}"))"
echo "B: ${revs[1]} ($(describe "${revs[1]}"))"
echo "$arch build; $rounds runs of each, alternated, pinned to processors $cpus;"
echo "load average $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo
bash bench/e2e/ab_table.sh "$raw"
