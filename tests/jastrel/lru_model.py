#!/usr/bin/env python3
"""A model of the least-recently-used rule of jastrel's replay.

    lru_model.py <spec> <tables>

reads a log spec of log_writer.py (entries keyed by their file id alone)
and prints how many times a table closed for room has to be opened again
when at most <tables> tables may be open at once:

  * every entry of a known table marks it used (its entry number);
  * an entry of a table that was closed for room opens it again (one
    re-open); when <tables> are open, the least recently used open table
    is closed first;
  * an open entry closes the least recently used open table first when
    <tables> are open, then opens its table;
  * a close entry closes its table (after opening it again if needed).
"""
import sys


def main(spec, limit):
    last_use = {}   # file id -> entry number of its last use
    is_open = {}    # file id -> open or closed for room
    reopens = 0

    def close_least_used():
        candidates = [f for f in is_open if is_open[f]]
        is_open[min(candidates, key=lambda f: last_use[f])] = False

    number = 0
    for line in open(spec):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        number += 1
        fields = dict(w.split("=", 1) for w in words[1:])
        file_id = int(fields.get("file", "0"), 0)
        open_count = sum(is_open.values())
        if file_id in last_use:
            last_use[file_id] = number
            if not is_open[file_id]:
                if open_count >= limit:
                    close_least_used()
                is_open[file_id] = True
                reopens += 1
        if words[0] == "open" and file_id not in last_use:
            if sum(is_open.values()) >= limit:
                close_least_used()
            last_use[file_id] = number
            is_open[file_id] = True
        elif words[0] == "close" and file_id in last_use:
            del last_use[file_id]
            del is_open[file_id]
    print(reopens, end="")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
