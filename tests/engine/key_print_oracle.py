#!/usr/bin/env python3
"""Independent printer of expanded keys.

Reads one key a line from standard input: the segments as
"type:flag:length" joined by ",", a blank, and the key's bytes in
hexadecimal.  Prints the line the key printer should write, decoding the
numbers with the struct module and formatting them with Python's %
operator.  Used by the engine's tests as an oracle; shares no code with
the engine.
"""
import struct
import sys

# Fixed-width numbers: struct format and % format.
NUMBERS = {
    3: ("<h", b"%d"), 4: ("<i", b"%d"), 5: ("<f", b"%g"), 6: ("<d", b"%g"),
    8: ("<H", b"%u"), 9: ("<I", b"%u"), 10: ("<q", b"%d"), 11: ("<Q", b"%d"),
    14: ("<b", b"%d"),
}


def value(kind, flag, length, key, pos):
    """The text of one segment and the position after it."""
    if kind in (1, 2, 7):
        if flag & 1:
            length = min(key[pos], length)
            pos += 1
        elif kind == 2 and length == 1:
            return b"%d" % key[pos], pos + 1
        # "%.*s" stops at a NUL byte.
        return b"%.*s" % (length, key[pos:pos + length].split(b"\0")[0]), pos + length
    if kind in (12, 13):
        raw = key[pos:pos + 3]
        number = int.from_bytes(raw, "little", signed=(kind == 12))
        return b"%d" % number, pos + length
    if kind in NUMBERS:
        fmt, text = NUMBERS[kind]
        return text % struct.unpack_from(fmt, key, pos), pos + length
    return b"", pos + length


def main():
    out = sys.stdout.buffer
    for line in sys.stdin:
        segments, key_hex = line.split()
        key = bytes.fromhex(key_hex)
        pos = 0
        parts = []
        for segment in segments.split(","):
            kind, flag, length = (int(x) for x in segment.split(":"))
            text, pos = value(kind, flag, length, key, pos)
            parts.append(text)
        out.write(b'Key: "' + b"-".join(parts) + b"\n")


main()
