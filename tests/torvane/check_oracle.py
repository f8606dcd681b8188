#!/usr/bin/env python3
"""Independent walker of a table's key trees and data file.

Reads the table named on the command line (its .ISM and .ISD files) with
the struct module, from the byte layout alone, walks every key tree in use
and every block or row of the data file, checks the keys' order and counts,
and prints the figures the checker's statistics show:

  key_info <k> <line>    the statistics line of index k
  total_info <line>      the lines after the last index's (its total, an
                         empty line)
  data_info <line>       the data file's statistics lines
  rows_per_key <k> <n>   what --analyze stores for index k
  keys <k> <n>           keys of index k
  position_sum <k> <n>   sum of the row positions index k points at (mod 2^32)
  rows <n>               rows of the data file
  slots_sum <n>          for fixed rows: the sum of every slot's position

Keys of types 2 (binary), 4 (i32) and 9 (u32) are ordered; any other type
stops the walker.  Exit status 0, or 1 with a message when the table does
not read as sound.  Used by tests/torvane/check_data_test.cc; shares no
code with the engine.
"""
import struct
import sys

NO_LINK = 0xFFFFFFFF


def fail(message):
    sys.stderr.write("check_oracle: %s\n" % message)
    sys.exit(1)


def le(data, at, width):
    return int.from_bytes(data[at:at + width], "little")


def read_header(index):
    base_pos, = struct.unpack_from("<H", index, 12)
    base_length, = struct.unpack_from("<H", index, 10)
    state = dict(zip(["records", "deleted", "delete_link", "key_file_length",
                      "data_file_length", "split", "empty_bytes"],
                     struct.unpack_from("<7I", index, 16)))
    state["roots"] = struct.unpack_from("<16I", index, 56)
    state["keys_in_use"], = struct.unpack_from("<I", index, 196)
    names = ["key_start", "max_records", "reserved_records", "max_packed_length",
             "max_data_file_length", "max_key_file_length", "record_length", "options",
             "packed_record_length", "min_packed_length", "min_block_length",
             "data_pointer_bytes", "child_pointer_bytes", "keys", "blobs"]
    base = dict(zip(names, struct.unpack_from("<15I", index, base_pos)))
    keys = []
    pos = base_pos + base_length
    for _ in range(base["keys"]):
        flag, count, block_length, key_length = struct.unpack_from("<BBHH", index, pos)
        pos += 10
        segments = []
        for _ in range(count + 1):
            seg_type, seg_flag, start, length = struct.unpack_from("<BBHH", index, pos)
            pos += 6
            segments.append((seg_type, seg_flag, start, length))
        keys.append({"unique": flag & 1, "variable": flag & 6, "prefix": flag & 2,
                     "block_length": block_length, "key_length": key_length,
                     "segments": segments[:-1]})
    return state, base, keys


def decode_key(page, at, end, key, previous, pointer_bytes):
    """The expanded segments (a list of bytes per segment) of the key at `at`
    and where it ends, data pointer included."""
    if not key["variable"]:
        length = key["key_length"] - pointer_bytes
        values, at = [page[at:at + length]], at + length
    else:
        values = []
        for s, (seg_type, seg_flag, start, length) in enumerate(key["segments"]):
            space = seg_flag & 1
            if s == 0 and key["prefix"]:
                b = page[at]
                at += 1
                if b < 0x80:
                    value = page[at:at + b]
                    at += b
                elif b == 0x80:
                    value = previous[0]
                else:
                    kept = previous[0][:b - 0x80]
                    rest = page[at] if space else length - (b - 0x80)
                    at += 1 if space else 0
                    value = kept + page[at:at + rest]
                    at += rest
            elif space:
                n = page[at]
                value = page[at + 1:at + 1 + n]
                at += 1 + n
            else:
                value = page[at:at + length]
                at += length
            values.append(bytes(value))
    if at + pointer_bytes > end:
        fail("a key runs past its page's used end")
    return values, at


def order_value(key, values):
    """A tuple that sorts as the index orders the key's values."""
    out = []
    for (seg_type, seg_flag, start, length), value in zip(key["segments"], values):
        if seg_type == 2:
            out.append(bytes(value))
        elif seg_type == 4:
            out.append(int.from_bytes(value, "little", signed=True))
        elif seg_type == 9:
            out.append(int.from_bytes(value, "little"))
        else:
            fail("key segments of type %d are not ordered here" % seg_type)
    return tuple(out)


class TreeWalk:
    def __init__(self, index, base, key, fixed):
        self.index, self.base, self.key, self.fixed = index, base, key, fixed
        self.keys = self.pages = self.used = self.capacity = self.levels = 0
        self.distinct = self.position_sum = 0
        self.last = self.last_values = None
        self.met = set()

    def walk(self, pos, level):
        if pos in self.met:
            fail("page %d reached twice" % pos)
        self.met.add(pos)
        key = self.key
        page = self.index[pos:pos + key["block_length"]]
        header, = struct.unpack_from("<H", page, 0)
        used, node = header & 0x7FFF, header & 0x8000
        child_bytes = self.base["child_pointer_bytes"] if node else 0
        pointer_bytes = self.base["data_pointer_bytes"]
        self.pages += 1
        self.used += used
        self.capacity += key["block_length"]
        self.levels = max(self.levels, level)
        at = 2
        previous = None
        while True:
            if node:
                self.walk(le(page, at, child_bytes) * 512, level + 1)
                at += child_bytes
            if at >= used:
                break
            values, at = decode_key(page, at, used, key, previous, pointer_bytes)
            pointer = le(page, at, pointer_bytes)
            at += pointer_bytes
            previous = values
            position = pointer * self.base["record_length"] if self.fixed else pointer
            here = (order_value(key, values), position)
            if self.last is not None:
                if here[0] == self.last[0]:
                    if key["unique"] or position <= self.last[1]:
                        fail("keys out of order at page %d" % pos)
                elif here[0] < self.last[0]:
                    fail("keys out of order at page %d" % pos)
            if self.last is None or values != self.last_values:
                self.distinct += 1
            self.last, self.last_values = here, values
            self.keys += 1
            self.position_sum = (self.position_sum + position) & 0xFFFFFFFF
        if at != used:
            fail("page %d is not covered by its keys" % pos)


def dynamic_header(data, pos):
    """(type, header length, data length, block length, row length, next)."""
    t = data[pos]
    if t == 0:
        return t, 8, 0, le(data, pos + 1, 3), 0, le(data, pos + 4, 4)
    if t > 16:
        fail("a block of type %d at %d" % (t, pos))
    w = 2 if (t - 1) // 4 % 2 == 0 else 3
    first, kind, at = t <= 8, (t - 1) % 4, pos + 1
    row = 0
    if kind in (0, 1):
        length = le(data, at, w)
        return t, 1 + w, length, length + kind, length, NO_LINK
    if kind == 2:
        length, block = le(data, at, w), le(data, at + w, w)
        return t, 1 + 2 * w, length, block, length, NO_LINK
    if first:
        row = le(data, at, w)
        at += w
    length = le(data, at, w)
    return t, at + w + 4 - pos, length, length, row, le(data, at + w, 4)


def walk_data(data, state, base, fixed):
    figures = dict(records=0, deleted=0, deleted_bytes=0, parts=0, used=0, link=0, lost=0)
    end = state["data_file_length"]
    pos = 0
    while pos < end:
        if fixed:
            length = base["record_length"]
            figures["parts"] += 1
            if data[pos] == 0:
                figures["deleted"] += 1
                figures["deleted_bytes"] += length
            else:
                figures["records"] += 1
                figures["used"] += length
            pos += length
            continue
        t, header, length, block, row, next_block = dynamic_header(data, pos)
        if t == 0:
            figures["deleted"] += 1
            figures["deleted_bytes"] += block
            figures["parts"] += 1
            pos += block
            continue
        if t > 8:  # a block of some row, met before its row's first block
            pos += header + block
            continue
        figures["records"] += 1
        at, left = pos, row
        pos += header + block
        while True:
            t, header, length, block, _, next_block = dynamic_header(data, at)
            figures["parts"] += 1
            figures["link"] += header
            figures["used"] += header + length
            figures["lost"] += block - length
            left -= length
            if left == 0:
                break
            if next_block == NO_LINK or left < 0:
                fail("the row at %d is cut" % at)
            at = next_block
    return figures


def info_lines(f, base):
    """The data file's statistics lines."""
    records, used, link, lost = f["records"], f["used"], f["link"], f["lost"]
    lines = []
    if used:
        rows_bytes = float(records * base["record_length"])
        packed = 0.0 if base["blobs"] or not records else (rows_bytes - used) / rows_bytes * 100.0
        data = used - link
        lines.append("Records:%17d    M.recordlength:%8d   Packed:%14.0f%%"
                     % (records, data // records if records else 0, packed))
        space = float(data) / float(data + lost) * 100.0 if data + lost else 0.0
        empty = int(float(lost + f["deleted_bytes"]) / float(used) * 100.0) if records else 100
        blocks = float(f["parts"] - f["deleted"]) / records if records else 0.0
        lines.append("Recordspace used:%8.0f%%   Empty space:%11d%%  Blocks/Record: %6.2f"
                     % (space, empty, blocks))
    lines.append("Record blocks:%12d    Delete blocks:%10d" % (f["parts"] - f["deleted"], f["deleted"]))
    lines.append("Record data:  %12d    Deleted data :%10d" % (used - link, f["deleted_bytes"]))
    lines.append("Lost space:   %12d    Linkdata:    %10d" % (lost, link))
    return lines


def main(table):
    index = open(table + ".ISM", "rb").read()
    data = open(table + ".ISD", "rb").read()
    state, base, keys = read_header(index)
    fixed = not base["options"] & 5
    out = []
    totals = [0, 0, 0]
    for k in range(state["keys_in_use"]):
        key = keys[k]
        walk = TreeWalk(index, base, key, fixed)
        if state["roots"][k] != NO_LINK:
            walk.walk(state["roots"][k], 1)
        if walk.keys != state["records"]:
            fail("index %d holds %d keys of %d" % (k, walk.keys, state["records"]))
        entry = base["data_pointer_bytes"] + sum(s[3] for s in key["segments"])
        length = entry * walk.keys + 2 * walk.pages
        if walk.capacity and walk.keys:
            out.append("key_info %d Key: %2d:  Keyblocks used: %3d%%  Packed: %4d%%  Max levels: %2d"
                       % (k, k + 1, int(walk.used * 100.0 / walk.capacity),
                          int((length - walk.used) * 100.0 / length), walk.levels))
        totals = [totals[0] + walk.used, totals[1] + walk.capacity, totals[2] + length]
        per_key = (state["records"] + walk.distinct // 2) // walk.distinct if walk.distinct else 1
        out.append("rows_per_key %d %d" % (k, per_key))
        out.append("keys %d %d" % (k, walk.keys))
        out.append("position_sum %d %d" % (k, walk.position_sum))
    if totals[1]:
        if state["keys_in_use"] > 1:
            out.append("total_info Total:    Keyblocks used: %3d%%  Packed: %4d%%"
                       % (int(totals[0] * 100.0 / totals[1]),
                          int((totals[2] - totals[0]) * 100.0 / totals[2])))
        out.append("total_info ")
    figures = walk_data(data, state, base, fixed)
    out.extend("data_info " + line for line in info_lines(figures, base))
    out.append("rows %d" % figures["records"])
    if fixed:
        n = figures["records"] + figures["deleted"]
        out.append("slots_sum %d" % ((n * (n - 1) // 2 * base["record_length"]) & 0xFFFFFFFF))
    print("\n".join(out))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        fail("usage: check_oracle.py <table>")
    main(sys.argv[1])
