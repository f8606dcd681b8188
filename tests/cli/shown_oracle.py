#!/usr/bin/env python3
"""Independent model of the terminal rule, from Python's own UTF-8 decoder.

    shown_oracle.py <in> <out>

<in> holds one text a line as hexadecimal digits (an empty line for the
empty text); <out> gets, a line for each, the text as a terminal shows it,
again in hexadecimal.  The decoder's strict UTF-8 marks every byte that is
not part of a valid character (overlong forms, surrogates and code points
above U+10FFFF included), and "backslashreplace" writes each such byte as
\\xNN; then the control characters U+0000-U+001F but tab and line feed,
U+007F and U+0080-U+009F are written as \\xNN of their UTF-8 bytes.
"""
import sys


def shown(data):
    out = []
    for ch in data.decode("utf-8", "backslashreplace"):
        code = ord(ch)
        if (code < 0x20 and ch not in "\t\n") or 0x7F <= code <= 0x9F:
            out.append("".join("\\x%02x" % b for b in ch.encode("utf-8")))
        else:
            out.append(ch)
    return "".join(out).encode("utf-8")


def main(source, target):
    with open(source) as lines, open(target, "w") as out:
        for line in lines:
            out.write(shown(bytes.fromhex(line.strip())).hex() + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
