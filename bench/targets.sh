#!/bin/sh
# Every target ratio of the engine's point reads, loads, key comparison and
# page search, with the machine's load average, in one run (some 12 minutes
# on a quiet machine): the store comparison at 1M rows (5 runs) and at 4M
# rows (3 runs), the key comparison's ratios to memcmp and to its general
# loop, and the key cache's hit benchmarks.  The summary at the end repeats
# every line with a target.
#
# Usage: bench/targets.sh [BUILD_DIR] [CORE]
#   BUILD_DIR  the release build (default build/release; cmake --preset
#              release && cmake --build --preset release)
#   CORE       the core every program is pinned to (default 2)
set -eu
build=${1:-build/release}
core=${2:-2}
for program in engine_vs_stores_bench key_compare_bench keycache_bench; do
  [ -x "$build/bench/$program" ] ||
    { echo "targets.sh: no $build/bench/$program (build the release preset)" >&2; exit 2; }
done
out=$(mktemp /tmp/wz_targets.XXXXXX)
trap 'rm -f "$out"' EXIT
trap 'exit 130' INT TERM
load() { echo "[load average $(cut -d' ' -f1-3 /proc/loadavg)]"; }
run() { nice -n 19 taskset -c "$core" "$@" 2>&1 | tee -a "$out"; }

started=$(date +%s)
echo "== store comparison, 1M rows $(load)" | tee -a "$out"
run "$build/bench/engine_vs_stores_bench" --rows=1000000 --runs=5
echo "== store comparison, 4M rows $(load)" | tee -a "$out"
run "$build/bench/engine_vs_stores_bench" --rows=4000000 --runs=3
echo "== key comparison (alternating rounds; ratio = median of the rounds) $(load)" | tee -a "$out"
run "$build/bench/key_compare_bench" --benchmark_filter='ratio|general' --benchmark_min_time=1
echo "== key cache hits $(load)" | tee -a "$out"
run "$build/bench/keycache_bench" --benchmark_min_time=1

echo
echo "== summary ($(($(date +%s) - started)) s) $(load)"
grep -E "^ratios at|engine/|^load average at|^BM_ratio|^BM_fast_to_general|^BM_KeyCache.*(Random|LendHit )" "$out"
echo "(key comparison: BM_ratio_to_the_end target <= 3; BM_fast_to_general below 1 keeps the fast path)"
