#!/bin/sh
# The main job: makes a sample table of dynamic rows in a fresh temporary
# folder, logging the engine's operations, then checks it, repairs it,
# checks it thoroughly, compresses it, rebuilds its indexes and describes
# it; then prints the log's statistics, replays the log on an empty table
# made from the same description in a folder of its own, and checks that
# table thoroughly.  Each command is shown before it runs; the first that
# fails stops the job, with that command's status.
#
#   tools/main_job.sh [-k] <build folder> [<rows>]
#
# <build folder> holds the built programs (build/release, build/asan);
# <rows> (default 10000) rows are written, a tenth of them then updated and
# another tenth deleted.  The folder is removed at the end, unless -k asks
# to keep it: its name is then the last line printed.
set -eu

me=main_job.sh
usage() {
  echo "usage: $me [-k] <build folder> [<rows>]" >&2
  exit 2
}

keep=no
if [ "${1-}" = "-k" ]; then
  keep=yes
  shift
fi
[ $# -ge 1 ] && [ $# -le 2 ] || usage
rows=${2-10000}
case $rows in
  '' | *[!0-9]*) usage ;;
esac
[ -d "$1" ] || { echo "$me: no build folder '$1'" >&2; exit 1; }
build=$(cd "$1" && pwd)

for program in "$build/tests/wz_make_table" "$build/programs/torvane/torvane" \
    "$build/programs/pellund/pellund" "$build/programs/jastrel/jastrel"; do
  [ -x "$program" ] || { echo "$me: '$program' is not built" >&2; exit 1; }
done
# The programs are found through PATH, so that each command shows as typed.
PATH=$build/tests:$build/programs/torvane:$build/programs/pellund:$build/programs/jastrel:$PATH

dir=$(mktemp -d "${TMPDIR:-/tmp}/main_job.XXXXXX")
finish() {
  if [ "$keep" = yes ]; then
    echo "$dir"
  else
    rm -rf "$dir"
  fi
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$dir"
echo "in $dir"

# Shows a command as it could be typed again (no argument here holds a
# single quote), then runs it (cd too, in this shell).
run() {
  line='$'
  for arg in "$@"; do
    case $arg in
      '' | *[!A-Za-z0-9_./@:=-]*) arg="'$arg'" ;;
    esac
    line="$line $arg"
  done
  echo "$line"
  status=0
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$me: stopped: status $status from $1" >&2
    exit "$status"
  fi
}

# A unique key on the 4-byte number, a second one on the space-stripped
# text; the end-space and pre-space fields make the rows dynamic.  The log
# names the table as given, relative, so that it replays in another folder.
description='fields n4 e20 p8 n6; key unique 4@f0; key 1@f1s'
run wz_make_table --log=isam.log t "$description" "$rows" 1 $((rows / 10)) $((rows / 10))
run torvane t
run torvane -r t
run torvane -e t
run pellund t
run torvane -rq t
run torvane -d -v t
run jastrel isam.log
run mkdir replay
run wz_make_table replay/t "$description" 0
run cp isam.log replay/
run cd replay
run jastrel -u isam.log
run torvane -e t
