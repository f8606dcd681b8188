#!/usr/bin/env python3
"""The checksum a compressed table's state keeps as its writer's stamp.

Reads a file of rows, one whole record in hex per line, and prints the
XOR over the rows of each row's checksum (the row checksum of the
statistics' oracle).
"""
import sys

from choice_oracle import checksum

stamp = 0
with open(sys.argv[1]) as rows:
    for line in rows:
        if line.strip():
            stamp ^= checksum(bytes.fromhex(line.strip()))
print(stamp)
