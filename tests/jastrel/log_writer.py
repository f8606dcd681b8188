#!/usr/bin/env python3
"""Independent writer of operations logs, from the entry layout alone.

    log_writer.py <spec> <log> [<spec> <log> ...]

writes each <log> from the entries of its <spec>, one a line:

    <command> [file=<id>] [pid=<p>] [result=<r>] [<argument>=<value> ...]

<command> is open, write, update, delete, close, extra, lock or a number
(any command byte, for unknown commands).  The head is the command (u8),
file id (u16), process id (u32) and result (u16), little-endian; then by
command:

    open           name=<text>: u16 length, the bytes (no NUL)
    write, update  pos=<p> row=<hex>: u32 position, u32 length, the bytes
    delete         pos=<p>: u32
    extra, lock    value=<v>: u32
    close          nothing

length=<n> replaces the stored length of a name or row (the bytes stay
as given), so that a test can claim more bytes than follow.  A line
"raw <hex>" appends bytes as they are; "cut <n>" drops the last n bytes
written so far.  Blank lines and lines starting with "#" are skipped.
Shares no code with the engine or jastrel.
"""
import struct
import sys

COMMANDS = {"open": 0, "write": 1, "update": 2, "delete": 3, "close": 4, "extra": 5, "lock": 6}


def entry(words):
    command = COMMANDS[words[0]] if words[0] in COMMANDS else int(words[0], 0)
    fields = dict(word.split("=", 1) for word in words[1:])
    number = lambda key, default="0": int(fields.get(key, default), 0)
    out = struct.pack("<BHIH", command, number("file"), number("pid"), number("result"))
    if command == 0:
        name = fields.get("name", "").encode("latin-1")
        out += struct.pack("<H", number("length", str(len(name)))) + name
    elif command in (1, 2):
        row = bytes.fromhex(fields.get("row", ""))
        out += struct.pack("<II", number("pos"), number("length", str(len(row)))) + row
    elif command == 3:
        out += struct.pack("<I", number("pos"))
    elif command in (5, 6):
        out += struct.pack("<I", number("value"))
    return out


def main(spec, log):
    data = b""
    for line in open(spec, encoding="latin-1"):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "raw":
            data += bytes.fromhex("".join(words[1:]))
        elif words[0] == "cut":
            data = data[: len(data) - int(words[1])]
        else:
            data += entry(words)
    open(log, "wb").write(data)


if __name__ == "__main__":
    for at in range(1, len(sys.argv) - 1, 2):
        main(sys.argv[at], sys.argv[at + 1])
