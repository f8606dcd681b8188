#!/usr/bin/env python3
"""pellund's column statistics and choice of packing, as a second program.

Reads a file of lines:
    rows <n>                      the row count given to the statistics set-up
    col <declared type> <length>  one per column, in record order
    row <hex>                     one per live row, the whole record
and prints, per column:
    <type> <flags> <count bits> <threshold> <zero fill> <estimate> <values> <256 byte counts>
(values 1 when the column keeps a value table), then "crc <checksum> rows <n>",
then the verbose summary of the choice.

Huffman costs come from heapq: the total cost of a Huffman code does not
depend on how ties between equal counts fall.
"""
import heapq
import sys

BUFFER = 8188
SPACE = 0x20


def max_bit(v):
    return max(1, v.bit_length())


def huffman_bits(weights):
    heap = list(weights)
    heapq.heapify(heap)
    total = 0
    while len(heap) > 1:
        a = heapq.heappop(heap)
        b = heapq.heappop(heap)
        total += a + b
        heapq.heappush(heap, a + b)
    return total


def packed_length(counts, with_tree=False):
    present = [i for i in range(256) if counts[i]]
    if not present:
        return 0
    weights = [counts[i] for i in present]
    if len(weights) == 1:
        weights.append(0)
    n = len(weights)
    cost = 0
    if with_tree:
        spread = max_bit(present[-1] - present[0])
        cost = ((n - 2) * (max_bit(n - 1) + 2) + n * (spread + 1) + 34) // 8
    return cost + (huffman_bits(weights) + 7) // 8


def checksum(record):
    c = 0
    for b in record:
        c = ((c << 1) | (c >> 31)) & 0xFFFFFFFF
        c = (c + b) & 0xFFFFFFFF
    return c


class Column:
    def __init__(self, declared, length, records):
        self.length = length
        self.type = 0 if declared in (5, 6, 7) else declared
        self.zero_fill = length if length <= 8 and self.type in (0, 3) else 0
        self.flags = 0
        self.count_bits = 0
        self.threshold = 0
        self.counts = [0] * 256
        self.end_rows = [0] * 8
        self.pre_rows = [0] * 8
        self.end_total = self.pre_total = 0
        self.end_max = self.pre_max = 0
        self.zero_rows = self.empty_rows = 0
        self.estimate = 0
        self.keeps_values = records != 0
        self.value_counts = {}

    def gather(self, value):
        L = self.length
        if self.keeps_values:
            new = value not in self.value_counts
            if new and len(self.value_counts) * L + L > BUFFER:
                self.keeps_values = False
            else:
                self.value_counts[value] = self.value_counts.get(value, 0) + 1
                if L == 1 and len(self.value_counts) > 1:
                    self.keeps_values = False
            if not self.keeps_values:
                self.value_counts = {}
        end = L
        if self.type in (0, 1):
            stripped = value.rstrip(b" ")
            if not stripped:
                self.empty_rows += 1
                self.zero_fill = 0
                return
            run = L - len(stripped)
            self.end_total += run
            if run < 8:
                self.end_rows[run] += 1
            self.end_max = max(self.end_max, run)
            end = len(stripped)
        if self.type in (0, 2):
            part = value[:end]
            run = len(part) - len(part.lstrip(b" "))
            if run == len(part):
                self.empty_rows += 1
                self.zero_fill = 0
                return
            self.pre_total += run
            if run < 8:
                self.pre_rows[run] += 1
            self.pre_max = max(self.pre_max, run)
        if L <= 8 and self.type in (0, 3):
            if value == bytes(L):
                self.zero_rows += 1
                return
            zeros = L - len(value.rstrip(b"\0"))
            self.zero_fill = min(self.zero_fill, zeros)
        for b in value[:end]:
            self.counts[b] += 1

    def drop_values(self):
        self.keeps_values = False
        self.value_counts = {}

    def space_compress(self, rows, longest, hist, total, kind, min_bits):
        bits = max_bit(longest)
        width = max(bits, min_bits)
        self.counts[SPACE] += total
        plain = packed_length(self.counts)
        self.counts[SPACE] -= total
        best, choice, spaces = plain, None, self.counts[SPACE] + total
        if width <= 15:
            count_cost = self.estimate + rows * bits // 8
            if count_cost + 1 < plain:
                best, choice, spaces = count_cost, "always", self.counts[SPACE]
            skipped = 0
            for i in range(8):
                if not hist[i]:
                    continue
                if i > 0:
                    self.counts[SPACE] += hist[i]
                skipped += hist[i]
                counted = max(0, rows - skipped)
                cost = packed_length(self.counts) + (rows + counted * (bits + 1)) // 8
                if cost < best:
                    best, choice, spaces = cost, i, self.counts[SPACE]
        self.counts[SPACE] = spaces
        self.estimate = best
        if choice is None:
            return False
        self.type = kind
        self.count_bits = width
        if choice == "always":
            self.threshold = 0
        else:
            self.threshold = choice
            self.flags |= 1
        return True

    def choose(self, rows):
        L = self.length
        self.type = 0
        self.flags = 0
        settled = False
        if self.zero_rows or rows == 0:
            if self.zero_rows == rows:
                self.type, self.estimate, self.counts[0] = 7, 0, 0
                settled = True
            else:
                saved = self.counts[SPACE]
                self.counts[SPACE] += self.end_total + self.pre_total + L * self.empty_rows
                skip = packed_length(self.counts) + rows // 8
                self.counts[0] += L * self.zero_rows
                normal = packed_length(self.counts)
                if skip < normal and L > 1:
                    self.type = 3
                    self.counts[0] -= L * self.zero_rows
                    self.estimate = skip - rows // 8
                    settled = True
                else:
                    self.counts[SPACE] = saved
        if not settled:
            self.estimate = packed_length(self.counts)
            empty_trailing = False
            if self.empty_rows:
                longest = max_bit(max(self.end_max, self.pre_max))
                e = self.empty_rows
                if L > 2 and e + (rows - e) * (longest + 1) < rows * max_bit(L):
                    self.flags |= 2
                elif self.end_total or not self.pre_total:
                    empty_trailing = True
                    self.end_total += L * e
                    self.end_max = L
                    if L < 8:
                        self.end_rows[L] += e
                else:
                    self.pre_total += L * e
                    self.pre_max = L
                    if L < 8:
                        self.pre_rows[L] += e
            if self.end_total:
                self.counts[SPACE] += self.pre_total
                settled = self.space_compress(rows, self.end_max, self.end_rows,
                                              self.end_total, 1, 0)
                if not settled:
                    self.counts[SPACE] -= self.pre_total
            if not settled and self.pre_total:
                self.space_compress(rows, self.pre_max, self.pre_rows, self.pre_total, 2,
                                    max_bit(L) if empty_trailing else 0)
        if self.zero_fill and self.type in (0, 3):
            cut = rows if self.type == 0 else rows - self.zero_rows
            self.counts[0] -= self.zero_fill * cut
            self.flags |= 4
            self.estimate = packed_length(self.counts)
        if self.keeps_values:
            n = len(self.value_counts)
            if n == 0:
                self.drop_values()
            else:
                bits = max_bit(n - 1)
                offset = max_bit(n - 1) + 1
                description = ((bits + 1) * n + (n - 2) * (offset + 1) + 49) // 8 + n * L
                coded = (huffman_bits(self.value_counts.values()) + 7) // 8
                if description + coded >= self.estimate:
                    self.drop_values()
                else:
                    self.type = 5 if n == 1 else 6
                    self.flags = 0


def main():
    records = 0
    columns = []
    rows = []
    for line in open(sys.argv[1]):
        word = line.split()
        if not word:
            continue
        if word[0] == "rows":
            records = int(word[1])
        elif word[0] == "col":
            columns.append((int(word[1]), int(word[2])))
        elif word[0] == "row":
            rows.append(bytes.fromhex(word[1]) if len(word) > 1 else b"")
    stats = [Column(t, L, records) for t, L in columns]
    crc = 0
    for record in rows:
        crc ^= checksum(record)
        pos = 0
        for c in stats:
            c.gather(record[pos:pos + c.length])
            pos += c.length
    tally = {t: 0 for t in range(8)}
    space_flag = fill_flag = 0
    for c in stats:
        c.choose(len(rows))
        tally[c.type] += 1
        space_flag += 1 if c.flags & 2 else 0
        fill_flag += 1 if c.flags & 4 else 0
        print(c.type, c.flags, c.count_bits, c.threshold, c.zero_fill, c.estimate,
              1 if c.keeps_values else 0, ",".join(str(x & 0xFFFFFFFF) for x in c.counts))
    print("crc", crc, "rows", len(rows))
    sys.stdout.write(
        "\nnormal:    %3d  empty-space:     %3d  empty-zero:       %3d  empty-fill: %3d\n"
        "pre-space: %3d  end-space:       %3d  table-lookup:     %3d  zero:       %3d\n"
        % (tally[0], space_flag, tally[3], fill_flag, tally[2], tally[1], tally[6], tally[7]))


if __name__ == "__main__":
    main()
