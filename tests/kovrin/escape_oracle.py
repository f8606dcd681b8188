#!/usr/bin/env python3
"""What kovrin prints of a reply's lines, from Python's UTF-8 decoder.

Usage: escape_oracle.py LINES_FILE EXPECTED_FILE
  LINES_FILE holds the reply's lines, each ending in "\\n".  EXPECTED_FILE
  gets what kovrin prints of them: each line in pieces of at most 4095
  bytes, each piece as ">>", the piece and "\\n", where these are written
  as "\\xNN": every byte of a control character (U+0000 to U+001F but the
  tab, U+007F, U+0080 to U+009F) and every byte 0x80 to 0x9f that is not
  part of a well-formed UTF-8 character.  Which bytes are is decided on
  the whole line.  Prints "CONTROL NUL": how many control characters (a
  stray byte counting as one) and NUL bytes were escaped.
"""
import sys

PIECE = 4095


def byte_forms(line, counts):
    """One printed form per byte of the line."""
    forms = []
    # surrogateescape turns each byte of no well-formed character into
    # U+DC80..U+DCFF and leaves the characters as they are.
    for ch in line.decode("utf-8", "surrogateescape"):
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            byte = code - 0xDC00
            if byte <= 0x9F:
                counts[0] += 1
                forms.append(b"\\x%02x" % byte)
            else:
                forms.append(bytes([byte]))
            continue
        raw = ch.encode("utf-8")
        if (code < 0x20 and ch != "\t") or 0x7F <= code <= 0x9F:
            counts[1 if code == 0 else 0] += 1
            forms.extend(b"\\x%02x" % b for b in raw)
        else:
            forms.extend(bytes([b]) for b in raw)
    return forms


def main():
    with open(sys.argv[1], "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    counts = [0, 0]
    out = bytearray()
    for line in lines:
        forms = byte_forms(line, counts)
        for start in range(0, max(len(forms), 1), PIECE):
            out += b">>" + b"".join(forms[start:start + PIECE]) + b"\n"
    with open(sys.argv[2], "wb") as f:
        f.write(out)
    print(counts[0], counts[1])


main()
