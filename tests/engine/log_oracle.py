#!/usr/bin/env python3
"""Independent reader of the engine's operations log.

Reads the log named on the command line with the struct module, from the
byte layout alone, and prints one line per entry:

    at=<offset> command=<c> file=<id> process=<p> result=<r> [arguments]

with, by command, name=<hex> (open: the bytes after the u16 name length),
pos=<p> length=<L> row=<hex> (write, update: the L bytes), value=<v>
(delete, extra, lock), nothing for close.  A log that ends inside an entry
prints "cut=<offset>" and exits with status 3; an unknown command prints
"unknown=<offset>" and exits with status 4.  Used by the engine's tests as
an oracle; shares no code with the engine.
"""
import struct
import sys

HEAD = struct.Struct("<BHIH")


def main(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        if at + HEAD.size > len(data):
            print("cut=%d" % at)
            return 3
        command, file_id, process, result = HEAD.unpack_from(data, at)
        line = "at=%d command=%d file=%d process=%d result=%d" % (at, command, file_id, process,
                                                                  result)
        body = at + HEAD.size
        if command == 0:
            if body + 2 > len(data):
                print("cut=%d" % at)
                return 3
            (length,) = struct.unpack_from("<H", data, body)
            end = body + 2 + length
            line += " name=" + data[body + 2:end].hex()
        elif command in (1, 2):
            if body + 8 > len(data):
                print("cut=%d" % at)
                return 3
            pos, length = struct.unpack_from("<II", data, body)
            end = body + 8 + length
            line += " pos=%d length=%d row=%s" % (pos, length, data[body + 8:end].hex())
        elif command in (3, 5, 6):
            end = body + 4
            if end <= len(data):
                line += " value=%d" % struct.unpack_from("<I", data, body)
        elif command == 4:
            end = body
        else:
            print("unknown=%d" % at)
            return 4
        if end > len(data):
            print("cut=%d" % at)
            return 3
        print(line)
        at = end
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
