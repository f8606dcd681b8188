#!/bin/sh
# The sample-table generator against the engine's own load: wz_make_table
# making 1,000,000 rows (or <rows>) against the store comparison's engine
# load of as many rows (engine_vs_stores_bench --only=engine), interleaved
# (<runs> rounds, 3 by default).  The generator makes
#   store table  the store comparison's shape: fixed rows of 64 bytes, a
#                unique u32 index and a 24-byte text index;
#   main job     the main job's table: dynamic rows, a unique i32 index
#                and a space-packed text index;
#   main job +   the same with its tenth of the rows updated and another
#                tenth deleted.
# Prints each median, its ratio to the engine's load (target: at most 2
# for the store table) and the load average at the start and the end.
# The tables live in a temporary folder under /tmp, removed at the end.
#
# Usage: bench/make_table_speed.sh [<build folder> [<rows> [<runs>]]]
#   <build folder>  the release build (default build/release)
set -eu
build=${1:-build/release}
rows=${2:-1000000}
runs=${3:-3}
make_table=$build/tests/wz_make_table
bench=$build/bench/engine_vs_stores_bench
for program in "$make_table" "$bench"; do
  [ -x "$program" ] ||
    { echo "make_table_speed.sh: no $program (build the release preset)" >&2; exit 2; }
done
make_table=$(cd "$(dirname "$make_table")" && pwd)/wz_make_table
bench=$(cd "$(dirname "$bench")" && pwd)/engine_vs_stores_bench
dir=$(mktemp -d /tmp/wz_make_table_speed.XXXXXX)
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM
cd "$dir"
load() { cut -d' ' -f1-3 /proc/loadavg; }
now() { date +%s.%N; }
# Seconds of one generator run (its table removed afterwards).
made_in() {
  start=$(now)
  "$make_table" t "$@" >/dev/null
  end=$(now)
  rm -f t.ISM t.ISD
  echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

store='fields n24 n4 n36; key unique 9@f1; key 1@f0'
main='fields n4 e20 p8 n6; key unique 4@f0; key 1@f1s'
tenth=$((rows / 10))
echo "load average at start: $(load)"
: >engine.times
: >store.times
: >main.times
: >changes.times
round=1
while [ "$round" -le "$runs" ]; do
  "$bench" --only=engine --runs=1 --rows="$rows" >bench.out 2>&1 ||
    { cat bench.out >&2; exit 1; }
  engine=$(awk '$3 == "load" && $4 == "engine" { print $5 }' bench.out)
  [ -n "$engine" ] || { echo "make_table_speed.sh: no load time in:" >&2; cat bench.out >&2; exit 1; }
  echo "$engine" >>engine.times
  store_s=$(made_in "$store" "$rows")
  echo "$store_s" >>store.times
  main_s=$(made_in "$main" "$rows")
  echo "$main_s" >>main.times
  changes_s=$(made_in "$main" "$rows" 1 "$tenth" "$tenth")
  echo "$changes_s" >>changes.times
  echo "round $round: engine load $engine s; wz_make_table: store table $store_s s," \
    "main job $main_s s, main job + changes $changes_s s   [load average $(load)]"
  round=$((round + 1))
done

engine=$(median <engine.times)
echo
echo "medians of $runs rounds, $rows rows (seconds; ratio to the engine's load)"
printf '%-36s %8s\n' "engine load (store comparison)" "$engine"
for kind in store main changes; do
  case $kind in
    store) label="wz_make_table, store table" ;;
    main) label="wz_make_table, main job" ;;
    changes) label="wz_make_table, main job + changes" ;;
  esac
  median=$(median <"$kind.times")
  ratio=$(echo "$median $engine" | awk '{ printf "%.2f", $1 / $2 }')
  target=""
  [ "$kind" = store ] && target="   (target <= 2)"
  printf '%-36s %8s %6sx%s\n' "$label" "$median" "$ratio" "$target"
done
echo "load average at end: $(load)"
