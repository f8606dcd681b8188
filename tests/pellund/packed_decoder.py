#!/usr/bin/env python3
"""Decoder of compressed data files, written from their layout alone.

Usage: packed_decoder.py <data file> <field length> ...

Prints "header <header length> <shortest row> <longest row> <elements>
<value bytes> <trees> <prefix width> <pointer width>", then per field
"field <type> <flags> <count bits> <tree>", then per row "row <position>
<hex of the decoded record>", then "end <data length>".  Exits with status 1
and a message on standard error when the file breaks its layout: a wrong
magic, a stream that does not end at the header length, a code that leads
nowhere, a count larger than its field, a row whose codes do not end in its
last byte, or a tail that is not 7 zero bytes.
"""
import struct
import sys

TAIL = 7


class Bits:
    """Reads bits most significant first."""

    def __init__(self, data):
        self.data = data
        self.pos = 0  # in bits

    def get(self, n):
        value = 0
        for _ in range(n):
            byte = self.pos // 8
            if byte >= len(self.data):
                raise ValueError("bits past the end")
            value = value << 1 | (self.data[byte] >> (7 - self.pos % 8)) & 1
            self.pos += 1
        return value

    def align(self):
        self.pos = (self.pos + 7) // 8 * 8

    def byte_pos(self):
        return (self.pos + 7) // 8


class Tree:
    def __init__(self, bits):
        self.value_tree = bits.get(1)
        if self.value_tree:
            self.elements = bits.get(15)
            self.value_bytes = bits.get(16)
            self.min = 0
        else:
            self.min = bits.get(8)
            self.elements = bits.get(9)
        self.leaf_bits = bits.get(5)
        self.offset_bits = bits.get(5)
        self.entries = []
        for _ in range(2 * self.elements - 2):
            if bits.get(1):
                self.entries.append(("link", bits.get(self.offset_bits)))
            else:
                self.entries.append(("leaf", self.min + bits.get(self.leaf_bits)))
        bits.align()
        self.values = b""
        if self.value_tree:
            start = bits.byte_pos()
            self.values = bits.data[start:start + self.value_bytes]
            if len(self.values) != self.value_bytes:
                raise ValueError("value bytes past the stream")
            bits.pos = (start + self.value_bytes) * 8

    def decode(self, bits):
        if self.elements == 1:
            return 0  # a tree of one value takes no bits
        pos = 0
        while True:
            if pos + 1 >= len(self.entries):
                raise ValueError("code leads outside the tree")
            pos += bits.get(1)
            kind, value = self.entries[pos]
            if kind == "leaf":
                return value
            pos += value


def decode_field(f, tree, bits, length):
    kind, flags, count_bits = f
    space = b" "

    def codes(n):
        return bytes(tree.decode(bits) for _ in range(n))

    def count():
        n = bits.get(count_bits)
        if n > length:
            raise ValueError("count %d larger than the field" % n)
        return n

    def end_space():
        n = count()
        return codes(length - n) + space * n

    def pre_space():
        n = count()
        return space * n + codes(length - n)

    if kind == 0:
        if flags & 2:
            return space * length if bits.get(1) else codes(length)
        if flags & 4:
            return codes(length - count_bits) + bytes(count_bits)
        return codes(length)
    if kind in (1, 2):
        packed = end_space if kind == 1 else pre_space
        if flags & 2 and bits.get(1):
            return space * length
        if flags & 1 and not bits.get(1):
            return codes(length)
        return packed()
    if kind == 3:
        if bits.get(1):
            return bytes(length)
        if flags & 4:
            return codes(length - count_bits) + bytes(count_bits)
        return codes(length)
    if kind == 5:
        return tree.values[:length]
    if kind == 6:
        i = tree.decode(bits)
        return tree.values[i * length:(i + 1) * length]
    if kind == 7:
        return bytes(length)
    raise ValueError("field type %d" % kind)


def decode_file(data, lengths, emit):
    """Decodes a whole data file, giving emit() each output line's words;
    raises ValueError where the file breaks its layout."""
    if data[:4] != b"\xfe\xfe\x06\x01":
        raise ValueError("magic")
    (header_length, min_row, max_row, elements, value_bytes, trees, prefix,
     pointer) = struct.unpack_from("<IIIIIHBB", data, 4)
    emit("header", header_length, min_row, max_row, elements, value_bytes, trees, prefix,
          pointer)
    if not 1 <= prefix <= 4:
        raise ValueError("row length prefix of %d bytes" % prefix)
    bits = Bits(data[32:header_length])
    tree_bits = max(1, (trees - 1).bit_length()) if trees else 1
    fields = []
    for _ in lengths:
        fields.append((bits.get(4), bits.get(4), bits.get(4), bits.get(tree_bits)))
        emit("field", *fields[-1])
    bits.align()
    tree_list = [Tree(bits) for _ in range(trees)]
    if bits.byte_pos() != header_length - 32:
        raise ValueError("the stream ends at %d, not %d" % (bits.byte_pos() + 32, header_length))
    pos = header_length
    end = len(data) - TAIL
    if data[end:] != bytes(TAIL):
        raise ValueError("tail")
    while pos < end:
        row_length = int.from_bytes(data[pos:pos + prefix], "little")
        row = Bits(data[pos + prefix:pos + prefix + row_length])
        if len(row.data) != row_length:
            raise ValueError("row at %d past the end" % pos)
        record = b""
        for length, f in zip(lengths, fields):
            tree = tree_list[f[3]] if f[3] < len(tree_list) else None
            record += decode_field(f[:3], tree, row, length)
        if row.byte_pos() != row_length:
            raise ValueError("row at %d: codes end at byte %d of %d" % (pos, row.byte_pos(),
                                                                        row_length))
        emit("row", pos, record)
        pos += prefix + row_length
    if pos != end:
        raise ValueError("rows end at %d, past %d" % (pos, end))
    emit("end", end)


def main():
    data = open(sys.argv[1], "rb").read()

    def emit(*words):
        print(*(w.hex() if isinstance(w, bytes) else w for w in words))

    decode_file(data, [int(x) for x in sys.argv[2:]], emit)


if __name__ == "__main__":
    try:
        main()
    except ValueError as error:
        sys.stderr.write("bad file: %s\n" % error)
        sys.exit(1)
