#!/usr/bin/env python3
"""The checksum a compressed table's state keeps as its writer's stamp.

Reads a file of rows, one whole record in hex per line, and prints the
XOR over the rows of each row's checksum: a 32-bit sum that is rotated
left by one bit before each byte is added.
"""
import sys


def checksum(record):
    c = 0
    for b in record:
        c = ((c << 1) | (c >> 31)) & 0xFFFFFFFF
        c = (c + b) & 0xFFFFFFFF
    return c


stamp = 0
with open(sys.argv[1]) as rows:
    for line in rows:
        if line.strip():
            stamp ^= checksum(bytes.fromhex(line.strip()))
print(stamp)
