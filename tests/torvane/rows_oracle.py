#!/usr/bin/env python3
"""Independent dump of a table's live rows, from the byte layout alone.

    rows_oracle.py <table>            one line per live row: its bytes in hex
    rows_oracle.py --blocks <table>   dynamic rows: one line per block,
                                      "<pos> <type> <whole length>"
    rows_oracle.py --chains <table>   dynamic rows: one line per row, the
                                      positions of its blocks in chain order

<table> is the name without extension; the index file (".ISM") gives the
row format, the record length and the data length, the data file (".ISD")
the rows, which are printed in file order:

  fixed rows     every slot whose first byte is not 0 (a deleted slot);
  dynamic rows   every row's packed bytes, gathered along its block chain
                 from its first block (types 1 to 8), walking the file block
                 by block from 0 to the data length;
  compressed     every row's bit string (prefix and bytes), walking from the
                 data file's header length to the data length.

Used by the torvane tests to compare the rows of a table before and after a
repair; shares no code with the engine.
"""
import struct
import sys

OPT_DYNAMIC = 1
OPT_COMPRESSED = 4

def block_layout(t):
    """(header length, fields, kind) of a non-deleted block type: fields maps
    names to (offset, width); kind 0 exact, 1 one spare byte, 2 the rest and
    zeros, 3 linked.  Types 5 to 8 and 13 to 16 take 3-byte lengths."""
    long_form = t in (5, 6, 7, 8, 13, 14, 15, 16)
    w = 3 if long_form else 2
    kind = (t - 1) % 4  # 0 exact, 1 spare byte, 2 rest with zeros, 3 linked
    first = t <= 8
    if kind in (0, 1):
        return 1 + w, {"length": (1, w)}, kind
    if kind == 2:
        return 1 + 2 * w, {"first": (1, w), "block": (1 + w, w)}, kind
    if first:
        return 1 + 2 * w + 4, {"row": (1, w), "data": (1 + w, w), "next": (1 + 2 * w, 4)}, kind
    return 1 + w + 4, {"data": (1, w), "next": (1 + w, 4)}, kind


def field(data, pos, spec):
    offset, width = spec
    return int.from_bytes(data[pos + offset:pos + offset + width], "little")


def decode_block(data, pos):
    """(type, whole length, data start, data length, row length or None,
    next or None) of the block at pos."""
    t = data[pos]
    if t == 0:
        return t, field(data, pos, (1, 3)), None, 0, None, field(data, pos, (4, 4))
    header, fields, kind = block_layout(t)
    row = None
    if kind in (0, 1):
        length = field(data, pos, fields["length"])
        block = length + (1 if kind == 1 else 0)
        data_length = length
        if t <= 8:
            row = length
        nxt = None
    elif kind == 2:
        first = field(data, pos, fields["first"])
        block = field(data, pos, fields["block"])
        data_length = first
        if t <= 8:
            row = first
        nxt = None
    else:
        data_length = field(data, pos, fields["data"])
        block = data_length
        if t <= 8:
            row = field(data, pos, fields["row"])
        nxt = field(data, pos, fields["next"])
    return t, header + block, pos + header, data_length, row, nxt


def dynamic_rows(data, end):
    """(packed row, block positions) of every row, in file order."""
    rows = []
    pos = 0
    while pos < end:
        t, whole, start, length, row, nxt = decode_block(data, pos)
        if t != 0 and t <= 8:
            packed = bytearray(data[start:start + length])
            chain = [pos]
            while len(packed) < row:
                chain.append(nxt)
                _, _, start, length, _, nxt = decode_block(data, nxt)
                packed += data[start:start + length]
            if len(packed) != row:
                raise SystemExit("row at %d: %d bytes, not %d" % (pos, len(packed), row))
            rows.append((bytes(packed), chain))
        pos += whole
    return rows


def dynamic_blocks(data, end):
    lines = []
    pos = 0
    while pos < end:
        t, whole, _, _, _, _ = decode_block(data, pos)
        lines.append("%d %d %d" % (pos, t, whole))
        pos += whole
    return lines


def main(argv):
    option = argv[1] if len(argv) > 2 else ""
    table = argv[-1]
    index = open(table + ".ISM", "rb").read()
    data = open(table + ".ISD", "rb").read()
    options = struct.unpack_from("<H", index, 4)[0]
    data_length = struct.unpack_from("<I", index, 32)[0]
    base_pos = struct.unpack_from("<H", index, 12)[0]
    record_length = struct.unpack_from("<I", index, base_pos + 24)[0]
    if option == "--blocks":
        lines = dynamic_blocks(data, data_length)
    elif option == "--chains":
        lines = [" ".join(str(p) for p in chain) for _, chain in dynamic_rows(data, data_length)]
    elif options & OPT_COMPRESSED:
        header_length, = struct.unpack_from("<I", data, 4)
        width = data[26]
        lines = []
        pos = header_length
        while pos < data_length:
            length = int.from_bytes(data[pos:pos + width], "little")
            lines.append(data[pos:pos + width + length].hex())
            pos += width + length
    elif options & OPT_DYNAMIC:
        lines = [row.hex() for row, _ in dynamic_rows(data, data_length)]
    else:
        lines = []
        for pos in range(0, data_length - record_length + 1, record_length):
            if data[pos] != 0:
                lines.append(data[pos:pos + record_length].hex())
    for line in lines:
        print(line)


if __name__ == "__main__":
    main(sys.argv)
