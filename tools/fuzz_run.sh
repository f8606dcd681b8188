#!/bin/bash
# Runs fuzzers for a fixed time each, then merges what they found into the
# committed corpora, keeping only inputs that reach new coverage.
#
#   tools/fuzz_run.sh [-t <seconds>] [-s <seed>] [-j <jobs>] [-b <build folder>] [<target>...]
#
# <target> is a fuzz target's name (fuzz/<target>_fuzz.cc); without one,
# every target of fuzz/ runs.  Each runs for <seconds> (default 3600) under
# `nice -n 19`, one process per target, at most <jobs> (default 1) at a
# time.  <seed> (default: a random one) is printed first and given to every
# target as -seed=, so a run can be repeated with the same seed.  The
# fuzzers come from <build folder>/fuzz (default build/fuzz, made by
# `cmake --preset fuzz && cmake --build --preset fuzz`).
#
# A fuzzer runs as one worker process under a supervisor (libFuzzer's
# fork mode) and goes on after a crash, a hang or running out of memory.
# New inputs are written to a scratch folder under /tmp (named in the
# output), the committed corpus fuzz/corpus/<target>/ is only read until
# the merge.  Crashes, leaks, timeouts (a hang: 30 s for one input) and
# out-of-memory inputs are kept there as artifacts.  One line per target:
# seed, wall and CPU seconds, executions, coverage and features, corpus
# files before and after the merge, artifacts.  Exit status 1 when any
# target left an artifact.
set -eu

me=fuzz_run.sh
usage() {
  echo "usage: $me [-t <seconds>] [-s <seed>] [-j <jobs>] [-b <build folder>] [<target>...]" >&2
  exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=3600
seed=
jobs=1
build=$root/build/fuzz
while getopts t:s:j:b: opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    s) seed=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
for number in "$seconds" "$jobs" ${seed:+"$seed"}; do
  case $number in
    '' | *[!0-9]*) usage ;;
  esac
done
[ -n "$seed" ] || seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cc; do
    name=${source##*/}
    targets+=("${name%_fuzz.cc}")
  done
fi
for target in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/${target}_fuzzer" ] || [ ! -d "$root/fuzz/corpus/$target" ]; then
    echo "$me: no fuzzer $build/fuzz/${target}_fuzzer or corpus fuzz/corpus/$target" >&2
    exit 2
  fi
done

scratch=$(mktemp -d /tmp/fuzz_run.XXXXXX)
echo "seed $seed, $seconds s per target, scratch $scratch"

# One target: the run, then the merge; its summary line in $dir/summary.
run_one() {
  local target=$1 dir=$scratch/$1
  local fuzzer=$build/fuzz/${target}_fuzzer corpus=$root/fuzz/corpus/$target
  mkdir -p "$dir/new" "$dir/artifacts"
  local before
  before=$(find "$corpus" -type f | wc -l)
  # Paths are absolute: some targets change their working directory.
  /usr/bin/time -f '%e %U %S' -o "$dir/time" nice -n 19 "$fuzzer" -seed="$seed" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -close_fd_mask=1 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/new" "$corpus" \
    > "$dir/log" 2>&1 || true
  nice -n 19 "$fuzzer" -merge=1 -timeout=30 -rss_limit_mb=2048 -close_fd_mask=1 \
    -artifact_prefix="$dir/artifacts/" "$corpus" "$dir/new" > "$dir/merge.log" 2>&1 || true
  local after wall cpu execs cov ft artifacts
  after=$(find "$corpus" -type f | wc -l)
  read -r wall user sys < "$dir/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }')
  execs=$(grep -o '^#[0-9]*' "$dir/log" | tail -1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2)
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  printf '%s: seed %s wall %.0fs cpu %ss execs %s cov %s ft %s corpus %s->%s artifacts %s\n' \
    "$target" "$seed" "$wall" "$cpu" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$before" "$after" \
    "$artifacts" > "$dir/summary"
  cat "$dir/summary"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "$target: started $(date -u +%H:%M:%S), log $scratch/$target/log"
  run_one "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  if [ -n "$(find "$scratch/$target/artifacts" -type f)" ]; then
    echo "$target: artifacts in $scratch/$target/artifacts" >&2
    status=1
  fi
done
exit $status
