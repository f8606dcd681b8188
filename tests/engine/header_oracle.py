#!/usr/bin/env python3
"""Independent reader of a table's index-file header.

Reads the file (or files) named on the command line with the struct
module, from the byte layout alone, and prints one "name=value" line per
field:
header.*, state.*, base.*, key.K.*, key.K.seg.S.*, field.F.*, and
file.size.  Used by the engine's tests as an oracle; shares no code with
the engine.
"""
import os
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    out = []

    def put(name, value):
        out.append("%s=%d" % (name, value))

    magic = data[0:3]
    put("header.magic_ok", 1 if magic == b"\xfe\xfe\x05" else 0)
    version, options, header_length, state_length, base_length, base_pos, unused = struct.unpack_from(
        "<BHHHHHH", data, 3)
    for name, value in (("version", version), ("options", options), ("header_length", header_length),
                        ("state_length", state_length), ("base_length", base_length),
                        ("base_pos", base_pos), ("unused", unused)):
        put("header." + name, value)

    names = ["records", "deleted", "delete_link", "key_file_length", "data_file_length", "split",
             "empty_bytes", "writer_pid", "writer_count", "writer_stamp"]
    for name, value in zip(names, struct.unpack_from("<10I", data, 16)):
        put("state." + name, value)
    roots = struct.unpack_from("<16I", data, 56)
    frees = struct.unpack_from("<16I", data, 120)
    for k in range(16):
        put("state.key_root.%d" % k, roots[k])
        put("state.key_free.%d" % k, frees[k])
    put("state.unused", int.from_bytes(data[184:192], "little"))
    create_version, keys_in_use = struct.unpack_from("<II", data, 192)
    put("state.create_version", create_version)
    put("state.keys_in_use", keys_in_use)
    put("state.padding_nonzero", sum(1 for b in data[200:base_pos] if b))

    base_names = ["key_start", "max_records", "reserved_records", "max_packed_length",
                  "max_data_file_length", "max_key_file_length", "record_length", "options",
                  "packed_record_length", "min_packed_length", "min_block_length",
                  "data_pointer_bytes", "child_pointer_bytes", "keys", "blobs", "max_block_length",
                  "max_key_length", "fields", "flag_bytes_copy", "flag_bytes", "create_time",
                  "check_time"]
    values = struct.unpack_from("<22I", data, base_pos)
    base = dict(zip(base_names, values))
    for name in base_names:
        put("base." + name, base[name])
    rows_per_key = struct.unpack_from("<16I", data, base_pos + 88)
    for k in range(16):
        put("base.rows_per_key.%d" % k, rows_per_key[k])
    put("base.sort_key", struct.unpack_from("<I", data, base_pos + 152)[0])

    pos = base_pos + base_length
    for k in range(base["keys"]):
        flag, count, block_length, key_length, min_length, max_length = struct.unpack_from(
            "<BBHHHH", data, pos)
        pos += 10
        prefix = "key.%d." % k
        for name, value in (("flag", flag), ("segments", count), ("block_length", block_length),
                            ("key_length", key_length), ("min_length", min_length),
                            ("max_length", max_length)):
            put(prefix + name, value)
        for s in range(count + 1):
            seg_type, seg_flag, start, length = struct.unpack_from("<BBHH", data, pos)
            pos += 6
            for name, value in (("type", seg_type), ("flag", seg_flag), ("start", start),
                                ("length", length)):
                put(prefix + "seg.%d.%s" % (s, name), value)
    for f in range(base["fields"]):
        field_type, length = struct.unpack_from("<hH", data, pos)
        pos += 4
        put("field.%d.type" % f, field_type)
        put("field.%d.length" % f, length)
    put("definitions.end", pos)
    put("file.size", len(data))
    put("file.tail_nonzero", sum(1 for b in data[pos:] if b))
    print("\n".join(out))


if __name__ == "__main__":
    # Several files: each one's lines follow a line "== path" (one start
    # of the interpreter for a whole table of cases).
    for path in sys.argv[1:]:
        if len(sys.argv) > 2:
            print("== " + path)
        main(path)
