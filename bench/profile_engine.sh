#!/bin/sh
# Where one of the engine's measurements of the store comparison spends its
# time: runs engine_vs_stores_bench --only=engine under perf, cuts the
# profile to the measurement's window on the monotonic clock and prints
# the share and the time per operation of each part, then the top symbols.
#
# Usage: bench/profile_engine.sh [BUILD_DIR] [MEASURE] [ROWS] [CORE]
#   BUILD_DIR  the release build (default build/release)
#   MEASURE    "point reads" (default), "load", "scan" or "search" (the
#              page search alone)
#   ROWS       rows of the workload (default 1000000)
#   CORE       the core the run is pinned to (default 5)
# Needs perf (with kernel samples where perf_event_paranoid allows them).
set -eu
build=${1:-build/release}
measure=${2:-point reads}
rows=${3:-1000000}
core=${4:-5}
bench="$build/bench/engine_vs_stores_bench"
[ -x "$bench" ] || { echo "profile_engine.sh: no $bench (build the release preset)" >&2; exit 2; }
command -v perf >/dev/null || { echo "profile_engine.sh: perf is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/wz_profile.XXXXXX)
trap 'rm -rf "$work"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
nice taskset -c "$core" perf record -q -k CLOCK_MONOTONIC -F 2000 -o "$work/perf.data" \
  "$bench" --only=engine --runs=1 --rows="$rows" >"$work/out.txt" 2>"$work/perf.log"
line=$(grep "^run 1 $measure " "$work/out.txt") ||
  { echo "profile_engine.sh: no measurement \"$measure\"" >&2; cat "$work/out.txt" >&2; exit 1; }
echo "$line"
window=$(echo "$line" | sed -n 's/^[^[]*\[clock \([0-9.]*\),\([0-9.]*\)\].*/\1,\2/p')
seconds=$(echo "$line" | sed -n 's/.*engine \([0-9.]*\) s.*/\1/p')
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

perf report -i "$work/perf.data" --time "$window" --no-children --sort dso,symbol --stdio \
  2>/dev/null | grep '%' | grep -v '^#' >"$work/symbols.txt"

echo
echo "  share  us per row  part"
# The parts, by symbol: the kernel's share is the system calls (the row
# reads of point reads, the writes of a load).
awk -v seconds="$seconds" -v rows="$rows" '
  {
    share = $1; sub("%", "", share)
    if ($0 ~ /\[k\]/ || $0 ~ /pread|pwrite/) part = "file I/O (system calls, kernel)"
    else if ($0 ~ /start_request|end_request|key_cache|find_key_block|read_page|lend|end_loan|mutex/)
      part = "key cache"
    else if ($0 ~ /key_cmp|number_order|mixed_segments|compare_segments|bin_search|seq_search|kpos/)
      part = "page search (binary search, key comparison)"
    else if ($0 ~ /page_is_sound/) part = "page check"
    else if ($0 ~ /key_insert|insert|split|write_keypage|key_writes/) part = "key insertion"
    else part = "other"
    total[part] += share
  }
  END {
    for (p in total)
      printf "%6.2f%% %12.3f  %s\n", total[p], total[p] / 100 * seconds * 1e6 / rows, p
  }' "$work/symbols.txt" | sort -rn
echo
echo "top symbols:"
head -25 "$work/symbols.txt"
