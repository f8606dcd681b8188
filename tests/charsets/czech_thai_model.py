#!/usr/bin/env python3
"""A model of the Czech and Thai collations, written from their description
independently of the C++ code, and random cases for it.

Usage: czech_thai_model.py SEED COUNT DIR
Reads DIR/tables.txt, the pass tables as the library holds them (lines
"cz0".."cz3" for latin2's four passes, "w1" and "w2" for cp1250's two, each
followed by 256 bytes in hex).  The multi-letter tables and the Thai classes
are the model's own.  Writes DIR/cases.txt, COUNT cases per collation, one
per line:

    COLLATION A B DST KEY STREAM COLL PREFIX COLLSP

COLLATION is latin2, cp1250 or tis620; A and B are texts, KEY the sort key
of A in DST bytes and STREAM the whole value stream of A (for tis620, the
sortable form of A), all in upper-case hex ("-" when empty); COLL, PREFIX
and COLLSP are the signs (-1, 0, 1) of strnncoll(A, B), strnncoll(A, B)
with the prefix flag, and strnncollsp(A, B).
"""
import os
import random
import sys

END_OF_PASS, SEPARATOR, MULTI = 1, 2, 255

# Word, then its value in each pass.
CZECH_WORDS = [
    (b"ch", (12, 25, 47, 47)),
    (b"Ch", (12, 25, 48, 48)),
    (b"CH", (12, 25, 49, 49)),
    (b"c", (5, 10, 17, 17)),
    (b"C", (5, 10, 18, 18)),
]
WIN1250_WORDS = [
    (b"ch", (0xAD, 0x03)),
    (b"c", (0xA6, 0x02)),
    (b"Ch", (0xAD, 0x02)),
    (b"CH", (0xAD, 0x01)),
    (b"C", (0xA6, 0x01)),
]

THAI_LEVEL = {0xEC: 9, 0xE7: 10, 0xE8: 11, 0xE9: 12, 0xEA: 13, 0xEB: 14}


def thai_consonant(c):
    return 0xA1 <= c <= 0xCE


def thai_leading_vowel(c):
    return 0xE0 <= c <= 0xE4


def word_at(words, text, pos):
    for word, values in words:
        if text[pos:pos + len(word)] == word:
            return word, values
    raise AssertionError("no multi-letter row at %r" % text[pos:])


def czech_stream(table, text):
    out = []
    pos = saved = 0
    pas = 0
    end = len(text)
    while True:
        if pos == end:
            if pas == 3:
                out.append(0)
                return out
            out.append(END_OF_PASS)
            pos = saved if pas == 0 else 0
            pas += 1
            continue
        value = table[pas][text[pos]]
        if value == 0:
            pos += 1
        elif value == SEPARATOR:
            pos += 1
            run = pos
            while run < end and table[pas][text[run]] == SEPARATOR:
                run += 1
            if run == end or pas <= 2:
                pos = run
            if pos == end:
                continue
            out.append(SEPARATOR)
            if pas <= 1:
                pas = 1 - pas
                pos, saved = saved, pos
        elif value == MULTI:
            word, values = word_at(CZECH_WORDS, text, pos)
            out.append(values[pas])
            pos += len(word)
        else:
            out.append(value)
            pos += 1


def win1250_stream(table, text):
    out = []
    for pas in (0, 1):
        if pas == 1 and not text:
            break
        pos = 0
        while pos < len(text):
            value = table[pas][text[pos]]
            if value == MULTI:
                word, values = word_at(WIN1250_WORDS, text, pos)
                out.append(values[pas])
                pos += len(word)
            else:
                out.append(value)
                pos += 1
    out.append(0)
    return out


def thai2sortable(text):
    t = bytearray(text)
    n = len(t)
    bias = 248
    p, left = 0, n
    while left > 0:
        c = t[p]
        if c < 0x80:
            t[p] = c + 0x20 if 0x41 <= c <= 0x5A else c
            bias = (bias - 8) & 0xFF
            p += 1
            left -= 1
            continue
        if thai_consonant(c):
            bias = (bias - 8) & 0xFF
        if thai_leading_vowel(c) and left > 1 and thai_consonant(t[p + 1]):
            t[p], t[p + 1] = t[p + 1], c
            p += 2
            left -= 2
            continue
        level = THAI_LEVEL.get(c, 0)
        if level >= 9:
            t[p:p + left - 1] = t[p + 1:p + left]
            t[n - 1] = (bias + level - 8) & 0xFF
            left -= 1
            continue
        p += 1
        left -= 1
    return bytes(t)


def sign(v):
    return (v > 0) - (v < 0)


def compare_lists(a, b):
    return sign((a > b) - (a < b))


def tail_sign(rest, a_is_longer):
    for c in rest:
        if c != 0x20:
            s = 1 if c > 0x20 else -1
            return s if a_is_longer else -s
    return 0


class Czech:
    def __init__(self, name, stream):
        self.name = name
        self.stream = stream

    def coll(self, a, b, prefix=False):
        if prefix and len(a) > len(b):
            a = a[:len(b)]
        return compare_lists(self.stream(a), self.stream(b))

    def collsp(self, a, b):
        return self.coll(a.rstrip(b" "), b.rstrip(b" "))

    def key(self, a, dst):
        s = bytes(self.stream(a))[:dst]
        return s + b" " * (dst - len(s))

    def whole(self, a):
        return bytes(self.stream(a))


class Thai:
    name = "tis620"

    def coll(self, a, b, prefix=False):
        if prefix and len(a) > len(b):
            a = a[:len(b)]
        fa = thai2sortable(a).split(b"\0")[0]
        fb = thai2sortable(b).split(b"\0")[0]
        return compare_lists(fa, fb)

    def collsp(self, a, b):
        fa, fb = thai2sortable(a), thai2sortable(b)
        n = min(len(fa), len(fb))
        if fa[:n] != fb[:n]:
            return compare_lists(fa[:n], fb[:n])
        if len(fa) == len(fb):
            return 0
        return tail_sign(fa[n:], True) if len(fa) > len(fb) else tail_sign(fb[n:], False)

    def key(self, a, dst):
        cut = a[:min(dst, len(a))].split(b"\0")[0]
        form = thai2sortable(cut)
        return form + b" " * (dst - len(form))

    def whole(self, a):
        return thai2sortable(a)


LATIN2_PIECES = [b"a", b"b", b"c", b"h", b"ch", b"Ch", b"CH", b"cH", b"C", b"H", b"A", b"z",
                 b"\xe1", b"\xc1", b"\xe8", b"\xc8", b"\xe9", b"\xec", b"\xb9", b"\xa9", b"\xf8",
                 b" ", b"  ", b"\t", b" \t ", b".", b",", b"-", b"1", b"9", b"\x80", b"\x00"]
CP1250_PIECES = [b"a", b"b", b"c", b"h", b"ch", b"Ch", b"CH", b"cH", b"C", b"H", b"A", b"z",
                 b"\xe1", b"\xc1", b"\xe8", b"\xc8", b"\xe9", b"\xec", b"\x9a", b"\x8a", b"\xf8",
                 b" ", b"  ", b"\t", b".", b",", b"-", b"1", b"\x81", b"\x00"]
THAI_PIECES = [bytes([c]) for c in (0xA1, 0xA2, 0xA3, 0xB5, 0xCE, 0xCF, 0xD0, 0xD2, 0xD4,
                                    0xE0, 0xE1, 0xE4, 0xE5, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC,
                                    0xED, 0xFF)] + [b"a", b"B", b"z", b" ", b"  ", b"\t",
                                                    b"\xe0\xa1", b"\xa1\xe8", b"\x00"]


def random_text(rnd, pieces, longest):
    n = rnd.randint(0, longest)
    out = b""
    while len(out) < n:
        out += rnd.choice(pieces) if rnd.random() < 0.95 else bytes([rnd.randint(0, 255)])
    if rnd.random() < 0.15:
        out += rnd.choice([b" ", b"  ", b"\t"])
    if rnd.random() < 0.1:
        out = rnd.choice([b" ", b"\t"]) + out
    return out


def variant(rnd, text, pieces):
    """A text close to the given one, so that comparisons go past the first
    values."""
    choice = rnd.randint(0, 5)
    if choice == 0 or not text:
        return text + rnd.choice(pieces)
    i = rnd.randrange(len(text))
    if choice == 1:
        return text[:i] + rnd.choice(pieces) + text[i + 1:]
    if choice == 2:
        return text.swapcase()
    if choice == 3:
        return text + b" " * rnd.randint(1, 3)
    if choice == 4:
        return text[:i]
    return text[:i] + rnd.choice(pieces) + text[i:]


def hexed(data):
    return data.hex().upper() if data else "-"


def read_tables(path):
    tables = {}
    with open(path) as f:
        for line in f:
            name, values = line.split()
            tables[name] = bytes.fromhex(values)
            assert len(tables[name]) == 256, name
    return tables


def main():
    seed, count, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    tables = read_tables(os.path.join(folder, "tables.txt"))
    cz = [tables["cz%d" % p] for p in range(4)]
    w = [tables["w1"], tables["w2"]]
    collations = [
        (Czech("latin2", lambda t: czech_stream(cz, t)), LATIN2_PIECES),
        (Czech("cp1250", lambda t: win1250_stream(w, t)), CP1250_PIECES),
        (Thai(), THAI_PIECES),
    ]
    rnd = random.Random(seed)
    out = []
    for model, pieces in collations:
        for n in range(count):
            longest = 300 if n % 20 == 0 else 14
            a = random_text(rnd, pieces, longest)
            b = variant(rnd, a, pieces) if rnd.random() < 0.6 else random_text(rnd, pieces,
                                                                              longest)
            whole = model.whole(a)
            dst = rnd.randint(0, len(whole) + 4)
            out.append(" ".join([model.name, hexed(a), hexed(b), str(dst),
                                 hexed(model.key(a, dst)), hexed(whole),
                                 str(model.coll(a, b)), str(model.coll(a, b, True)),
                                 str(model.collsp(a, b))]))
    with open(os.path.join(folder, "cases.txt"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
