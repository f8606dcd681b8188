#!/usr/bin/env python3
"""Independent walker of the key pages of a freshly sorted index file.

    key_pages_oracle.py <table>

Reads <table>.ISM from the byte layout alone and, for every index in use,
walks its tree from the root in the state.  It checks what a tree built
bottom-up from sorted keys must look like:

  * every page lies on the 1024-byte grid from the key start, within the
    index file's key length, and is reached once; the trees' pages cover
    the key area exactly (no free pages are left);
  * every page's used length lies within its page length and is covered
    exactly by its entries; a node page has one child more than keys and
    every leaf lies at the same depth;
  * the builder's fill: on every level, every page but the last is full:
    the key that went up after it still fitted behind its last key, and the
    first key of the next page of that level would not have fitted behind
    that one.

Output, per index k (from 0):

    index <k> root <position> height <levels>
    level <L> <used length of each page, left to right, comma separated>
    ...                                    (from the leaves, L = 0, up)
    <expanded segments in hex> <data pointer>
    ...                                    (every key, in tree order)

An expanded key holds every segment at its length, a space-packed one as a
count byte and that many bytes.  A fault ends the walker with a message
and status 1.  Used by the torvane tests; shares no code with the engine.

Layout (little-endian):
  file header 0: magic (3), version (1), options u16, header length u16,
    state length u16, base length u16, base position u16
  state: key file length u32 at 28, roots 16 x u32 at 56, free heads 16 x
    u32 at 120, keys in use u32 at 196
  base (at its position): key start u32 at +0, data-pointer width at +44,
    child-pointer width at +48, keys at +52
  key definitions (after the base): flag u8 (2 prefix-packed, 4 space-
    packed), segment count u8, page length u16, key length u16, two u16;
    then count + 1 segments of type u8, flag u8 (1 space-packed, 2
    prefix-packed), start u16, length u16
  page: u16 used length (0x8000: node), then on a node page child 0 and
    per key the key and the child after it; on a leaf the keys.  A child
    pointer holds the page position / 512.
  stored segment: plain (length bytes); space-packed (count, bytes);
    prefix-packed first segment by its first byte b: b < 0x80 stored whole
    with b bytes (a space-packed one: b is its count), 0x80 the previous
    key's segment, 0x80 + m its first m bytes, then (space-packed) a count
    c and c bytes, else length - m bytes.
"""
import struct
import sys

PAGE_GRID = 1024
OPT_COMPRESSED = 4


class Fault(Exception):
    pass


def u(data, pos, width):
    return int.from_bytes(data[pos:pos + width], "little")


class Index:
    def __init__(self, data, pos, child_width, pointer_width):
        flag, count, self.block, self.key_length = struct.unpack_from("<BBHH", data, pos)
        self.prefix = bool(flag & 2)
        self.variable = bool(flag & 6)
        self.segs = []
        for s in range(count):
            seg_type, seg_flag, start, length = struct.unpack_from("<BBHH", data, pos + 10 + 6 * s)
            self.segs.append((seg_flag & 1 != 0, length))
        self.end = pos + 10 + 6 * (count + 1)
        self.child_width = child_width
        self.pointer = pointer_width

    def stored_size(self, segments, previous, child_width):
        """Bytes the key (list of segment bytes, without counts) takes
        behind `previous` (list, or None), with its pointers."""
        size = self.pointer + child_width
        for i, (space, length) in enumerate(self.segs):
            seg = segments[i]
            if not self.variable:
                size += length
            elif i == 0 and self.prefix:
                width = len(seg) if space else length
                n = 0
                if previous is not None:
                    prev = previous[0]
                    limit = min(len(seg), len(prev)) if space else length
                    while n < limit and seg[n] == prev[n]:
                        n += 1
                if space and previous is not None and len(seg) == len(previous[0]) and seg \
                        and n == len(seg):
                    size += 1
                elif n > 0:
                    size += 1 + (1 if space else 0) + width - n
                else:
                    size += 1 + width
            elif space:
                size += 1 + len(seg)
            else:
                size += length
        return size

    def read_key(self, page, at, end, previous):
        """(segments, data pointer, position after the key) of the stored
        key at `at`."""
        segments = []
        for i, (space, length) in enumerate(self.segs):
            if not self.variable:
                seg = page[at:at + length]
                at += length
            elif i == 0 and self.prefix:
                b = page[at]
                at += 1
                if b < 0x80:
                    count = b if space else length
                    if b != count and not space:
                        raise Fault("whole segment of %d bytes, not %d" % (b, length))
                    seg = page[at:at + count]
                    at += count
                else:
                    if previous is None:
                        raise Fault("a page's first key refers to a previous key")
                    prev = previous[0]
                    if b == 0x80:
                        seg = prev
                    else:
                        m = b - 0x80
                        if m > len(prev):
                            raise Fault("prefix of %d bytes of a %d-byte segment" % (m, len(prev)))
                        own = page[at] if space else length - m
                        at += 1 if space else 0
                        seg = prev[:m] + page[at:at + own]
                        at += own
            elif space:
                count = page[at]
                seg = page[at + 1:at + 1 + count]
                at += 1 + count
            else:
                seg = page[at:at + length]
                at += length
            if space and len(seg) > length:
                raise Fault("segment of %d bytes in a %d-byte field" % (len(seg), length))
            segments.append(bytes(seg))
        pointer = u(page, at, self.pointer)
        at += self.pointer
        if at > end:
            raise Fault("a key runs past the used length")
        return segments, pointer, at

    def expanded(self, segments):
        out = b""
        for (space, _), seg in zip(self.segs, segments):
            out += (bytes([len(seg)]) if space else b"") + seg
        return out


def walk(data, index, root, key_start, key_file_length, seen):
    """The tree's keys in order and its pages per level (leaves first)."""
    keys = []
    levels = {}

    def page_at(pos):
        if pos < key_start or (pos - key_start) % PAGE_GRID or pos + index.block > key_file_length:
            raise Fault("page %d off the grid or past the key length" % pos)
        if pos in seen:
            raise Fault("page %d reached twice" % pos)
        seen[pos] = index.block
        return data[pos:pos + index.block]

    def visit(pos, depth):
        page = page_at(pos)
        word = u(page, 0, 2)
        node, used = bool(word & 0x8000), word & 0x7FFF
        if used <= 2 or used > index.block:
            raise Fault("page %d: used length %d" % (pos, used))
        cw = index.child_width if node else 0
        at = 2
        entries = []  # (segments, pointer)
        children = []
        if node:
            children.append(u(page, at, cw) * 512)
            at += cw
        previous = None
        while at < used:
            segments, pointer, at = index.read_key(page, at, used, previous)
            entries.append((segments, pointer))
            previous = segments
            if node:
                children.append(u(page, at, cw) * 512)
                at += cw
        if at != used:
            raise Fault("page %d: entries end at %d, used length %d" % (pos, at, used))
        record = {"used": used, "entries": entries, "node": node, "depth": depth}
        levels.setdefault(depth, []).append(record)
        if not node:
            keys.extend(entries)
            depths = [depth]
        else:
            depths = []
            for i, child in enumerate(children):
                depths += visit(child, depth + 1)
                if i < len(entries):
                    keys.append(entries[i])
        # The key after this page's subtree in tree order: the one that went
        # up when the page was cut.
        record["after"] = len(keys)
        return depths

    depths = visit(root, 0)
    if len(set(depths)) != 1:
        raise Fault("leaves at depths %s" % sorted(set(depths)))
    height = depths[0] + 1
    by_level = [levels[height - 1 - L] for L in range(height)]  # L = 0: leaves
    for L, pages in enumerate(by_level):
        cw = index.child_width if L > 0 else 0
        for i, page in enumerate(pages[:-1]):
            up = keys[page["after"]][0]
            nxt = pages[i + 1]["entries"][0][0]
            last = page["entries"][-1][0]
            fits = page["used"] + index.stored_size(up, last, cw)
            if fits > index.block:
                raise Fault("level %d page %d: the key that went up did not fit" % (L, i))
            if fits + index.stored_size(nxt, up, cw) <= index.block:
                raise Fault("level %d page %d is not full" % (L, i))
    return keys, height, by_level


def main(table):
    data = open(table + ".ISM", "rb").read()
    options, = struct.unpack_from("<H", data, 4)
    if options & OPT_COMPRESSED:
        raise Fault("compressed tables are not walked")
    base_pos, = struct.unpack_from("<H", data, 12)
    base_length, = struct.unpack_from("<H", data, 10)
    key_file_length, = struct.unpack_from("<I", data, 28)
    roots = struct.unpack_from("<16I", data, 56)
    frees = struct.unpack_from("<16I", data, 120)
    keys_in_use, = struct.unpack_from("<I", data, 196)
    key_start, = struct.unpack_from("<I", data, base_pos)
    pointer_width, child_width, keys = struct.unpack_from("<III", data, base_pos + 44)
    pos = base_pos + base_length
    indexes = []
    for _ in range(keys):
        index = Index(data, pos, child_width, pointer_width)
        indexes.append(index)
        pos = index.end
    seen = {}  # page position: page length
    out = []
    for k in range(keys_in_use):
        index = indexes[k]
        if frees[k] != 0xFFFFFFFF:
            raise Fault("index %d has free pages" % k)
        if roots[k] == 0xFFFFFFFF:
            out.append("index %d root none height 0" % k)
            continue
        keys_found, height, by_level = walk(data, index, roots[k], key_start, key_file_length, seen)
        out.append("index %d root %d height %d" % (k, roots[k], height))
        for L, pages in enumerate(by_level):
            out.append("level %d %s" % (L, ",".join(str(p["used"]) for p in pages)))
        for segments, pointer in keys_found:
            out.append("%s %d" % (index.expanded(segments).hex(), pointer))
    end = key_start
    for pos in sorted(seen):
        if pos != end:
            raise Fault("no tree holds the page at %d" % end)
        end = pos + seen[pos]
    if end != key_file_length:
        raise Fault("no tree holds the page at %d" % end)
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Fault as fault:
        sys.stderr.write("key_pages_oracle: %s\n" % fault)
        sys.exit(1)
