#!/usr/bin/env python3
"""Writes charsets/cjk_maps.cc: the two-byte maps of the Chinese, Korean and
Japanese sets, taken from Python's codecs.

Each map is read from one codec over the codes its set defines, with a few
codes changed where the set's own definition differs from the codec; every
change is named in OVERRIDES below and printed in the output.  Vendor
variants of the codecs (cp932, cp950) are never read.  The Shift-JIS
two-byte codes are JIS X 0208 moved by a formula, so sjis and ujis share one
JIS X 0208 map; the generator checks that the shift_jis codec agrees with it
code for code.  User-defined rows and the one-byte katakana are formulas in
the sets' code and are not written here.

The output holds each map as segments (charsets/cjk_maps.h): a first code and
the characters of the codes that follow it, as a char16_t literal with the
characters themselves, so that a row can be read as the characters it holds.
A character that an editor could change or hide (controls, spaces, marks,
anything that Unicode normalisation rewrites, private use, U+FFFD, ASCII) is
written as a \\u escape instead.  The counts of codes are asserted here and
again by the compiler.

Run from the repository root:

    python3 tools/gen_cjk_maps.py > charsets/cjk_maps.cc
"""

import sys
import unicodedata

# Characters written as themselves in a literal, by general category.
PLAIN_CATEGORIES = {"Lu", "Ll", "Lt", "Lm", "Lo", "Nd", "Nl", "No", "Pc", "Pd",
                    "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"}
CHARS_PER_LINE = 24

# Where the set's definition differs from the codec: code -> Unicode value
# (0: unmapped), with the reason.
OVERRIDES = {
    "big5": [
        # Codes that the codec maps to a character another code also has,
        # or to a character the set leaves out: all go to U+FFFD, and U+FFFD
        # goes back to A2CE, the highest of them.
        (0xA15A, 0xFFFD, "the codec's U+2574"),
        (0xA1C3, 0xFFFD, "the codec's U+FFE3"),
        (0xA1C5, 0xFFFD, "the codec's U+02CD"),
        (0xA1FE, 0xFFFD, "the codec's U+FF0F, which A241 keeps"),
        (0xA240, 0xFFFD, "the codec's U+FF3C, which A242 keeps"),
        (0xA2CC, 0xFFFD, "the codec's U+5341, which A451 keeps"),
        (0xA2CE, 0xFFFD, "the codec's U+5345, which A4CA keeps"),
    ],
    "ksc5601": [
        (0xA2E6, 0, "the codec's euro sign U+20AC"),
        (0xA2E7, 0, "the codec's registered sign U+00AE"),
    ],
    "jisx0208": [
        # Shift-JIS 815F is the same character.
        (0x2140, 0x005C, "the codec's U+FF3C"),
    ],
}


def decode(codec, data):
    """The one character the bytes are, else 0."""
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return 0
    return ord(text) if len(text) == 1 else 0


def read_codec(codec, prefix=b""):
    """code -> Unicode value for every pair of bytes 80-FF and 40-FF (after
    the prefix) that the codec decodes as one character."""
    found = {}
    for lead in range(0x80, 0x100):
        for trail in range(0x40, 0x100):
            value = decode(codec, prefix + bytes([lead, trail]))
            if value:
                found[lead << 8 | trail] = value
    return found


def row_cell(mapping, what, others):
    """The codes of two bytes A1-FE as row << 8 | cell; every other code the
    codec decodes must be one of `others` (with its value)."""
    expect(what + " codes of other bytes",
           {c: v for c, v in mapping.items() if c >> 8 < 0xA1 or c & 0xFF < 0xA1}, others)
    return {c & 0x7F7F: v for c, v in mapping.items() if c >> 8 >= 0xA1 and c & 0xFF >= 0xA1}


def in_ranges(code, ranges):
    return any(lo <= code <= hi for lo, hi in ranges)


def apply_overrides(name, mapping):
    for code, value, _ in OVERRIDES.get(name, []):
        if code not in mapping:
            sys.exit("%s: override of unmapped code %04X" % (name, code))
        if value:
            mapping[code] = value
        else:
            del mapping[code]


def expect(what, got, wanted):
    if got != wanted:
        sys.exit("%s: %s, expected %s" % (what, got, wanted))


def check_inverse(name, mapping):
    seen = {}
    for code in sorted(mapping):
        value = mapping[code]
        if value in seen and value != 0xFFFD:
            sys.exit("%s: U+%04X from %04X and %04X" % (name, value, seen[value], code))
        seen[value] = code


def sjis_to_jis(code):
    lead, trail = code >> 8, code & 0xFF
    row = 2 * (lead - (0x81 if lead < 0xA0 else 0xC1)) + 0x21
    if trail >= 0x9F:
        return (row + 1) << 8 | (trail - 0x7E)
    return row << 8 | (trail - 0x20 if trail >= 0x80 else trail - 0x1F)


def build_maps():
    maps = {}

    big5_ranges = [(0xA140, 0xC7FC), (0xC940, 0xF9D5)]
    big5 = read_codec("big5")
    expect("big5 codes outside A140-C7FC, C940-F9D5",
           [c for c in big5 if not in_ranges(c, big5_ranges)], [])
    apply_overrides("big5", big5)
    expect("big5 codes", len(big5), 13710)
    expect("big5 codes of U+FFFD", sorted(c for c in big5 if big5[c] == 0xFFFD),
           [c for c, _, _ in OVERRIDES["big5"]])
    maps["big5"] = big5

    ksc = read_codec("cp949")
    expect("cp949 codes outside 8141-C8FE, CAA1-FDFE",
           [c for c in ksc if not in_ranges(c, [(0x8141, 0xC8FE), (0xCAA1, 0xFDFE)])], [])
    apply_overrides("ksc5601", ksc)
    expect("cp949 codes", len(ksc), 17046)
    maps["ksc5601"] = ksc

    gb2312 = row_cell(read_codec("gb2312"), "gb2312", {})
    expect("gb2312 codes", len(gb2312), 7445)
    expect("gb2312 2124 and 212A", (gb2312[0x2124], gb2312[0x212A]), (0x30FB, 0x2015))
    maps["gb2312"] = gb2312

    gbk = read_codec("gbk")
    expect("gbk codes outside 8140-FE4F", [c for c in gbk if not 0x8140 <= c <= 0xFE4F], [])
    expect("gbk codes", len(gbk), 21791)
    maps["gbk"] = gbk

    katakana_pairs = {0x8E00 | b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)}
    jis0208 = row_cell(read_codec("euc_jp"), "euc_jp", katakana_pairs)
    apply_overrides("jisx0208", jis0208)
    expect("JIS X 0208 codes", len(jis0208), 6879)
    maps["jisx0208"] = jis0208

    # Shift-JIS: the same characters, and the JIS X 0201 katakana.
    sjis = read_codec("shift_jis")
    expect("shift_jis codes outside 8140-84BE, 889F-9FFC, E040-EAA4",
           [c for c in sjis
            if not in_ranges(c, [(0x8140, 0x84BE), (0x889F, 0x9FFC), (0xE040, 0xEAA4)])], [])
    # The JIS X 0208 override 2140 -> U+005C at its Shift-JIS place, 815F
    # (the codec gives U+FF3C there too).
    expect("shift_jis 815F", sjis[0x815F], 0xFF3C)
    sjis[0x815F] = 0x005C
    katakana = {b: decode("shift_jis", bytes([b])) for b in range(0x80, 0x100)}
    katakana = {b: v for b, v in katakana.items() if v}
    expect("shift_jis one-byte katakana",
           katakana, {b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)})
    expect("shift_jis codes", len(sjis) + len(katakana), 6942)
    expect("shift_jis against JIS X 0208",
           {sjis_to_jis(c): v for c, v in sjis.items()} == jis0208, True)

    jis0212 = row_cell(read_codec("euc_jp", b"\x8f"), "euc_jp after 8F", {})
    expect("JIS X 0212 codes", len(jis0212), 6067)
    expect("JIS X 0212 2237", jis0212[0x2237], 0x007E)
    maps["jisx0212"] = jis0212

    for name, mapping in maps.items():
        check_inverse(name, mapping)
    return maps


def literal_char(value):
    ch = chr(value)
    plain = (value >= 0x80 and value != 0xFFFD
             and unicodedata.category(ch) in PLAIN_CATEGORIES
             and unicodedata.normalize("NFC", ch) == ch)
    return ch if plain else "\\u%04X" % value


def segments(mapping):
    """Runs of consecutive codes within one row."""
    runs = []
    for code in sorted(mapping):
        if runs and runs[-1][0] + len(runs[-1][1]) == code and code & 0xFF != 0:
            runs[-1][1].append(mapping[code])
        else:
            runs.append((code, [mapping[code]]))
    return runs


DESCRIPTIONS = {
    "big5": ("Big5 (codec big5), lead << 8 | trail over A140-C7FC and C940-F9D5.",),
    "ksc5601": ("Unified Hangul Code (codec cp949), lead << 8 | trail over 8141-C8FE",
                "and CAA1-FDFE."),
    "gb2312": ("GB 2312 (codec gb2312), row << 8 | cell; the set's bytes are these with",
               "the high bit set."),
    "gbk": ("GBK (codec gbk), lead << 8 | trail over 8140-FE4F.",),
    "jisx0208": ("JIS X 0208 (codec euc_jp), row << 8 | cell.  Shift-JIS two-byte codes",
                 "are these moved by a formula (the codec shift_jis agrees)."),
    "jisx0212": ("JIS X 0212 (codec euc_jp after 8F), row << 8 | cell.",),
}


def main():
    maps = build_maps()
    out = []
    out.append("// Generated by tools/gen_cjk_maps.py; do not edit.")
    out.append("//")
    out.append("// The two-byte maps of the Chinese, Korean and Japanese sets: each segment")
    out.append("// gives a first code and the characters of that code and the ones after")
    out.append("// it (see charsets/cjk_maps.h).")
    out.append('#include "charsets/cjk_maps.h"')
    out.append("")
    out.append("namespace {")
    for name, mapping in maps.items():
        out.append("")
        for line in DESCRIPTIONS[name]:
            out.append("// %s" % line)
        for code, value, reason in OVERRIDES.get(name, []):
            out.append("// %04X -> %s, not %s." % (
                code, "U+%04X" % value if value else "unmapped", reason))
        out.append("constexpr map_segment %s_segments[] = {" % name)
        for first, values in segments(mapping):
            pieces = ["".join(literal_char(v) for v in values[i:i + CHARS_PER_LINE])
                      for i in range(0, len(values), CHARS_PER_LINE)]
            head = "    {0x%04X, " % first
            for k, piece in enumerate(pieces):
                lead = head if k == 0 else " " * len(head)
                tail = "}," if k == len(pieces) - 1 else ""
                out.append('%su"%s"%s' % (lead, piece, tail))
        out.append("};")
        out.append("static_assert(cjk_map_build::code_count(%s_segments) == %d);"
                   % (name, len(mapping)))
        out.append("constinit const auto %s_tables =" % name)
        out.append("    cjk_map_build::build<cjk_map_build::row_count(%s_segments)," % name)
        out.append("                         cjk_map_build::page_count(%s_segments)>(%s_segments);"
                   % (name, name))
    out.append("")
    out.append("}  // namespace")
    out.append("")
    for name in maps:
        out.append("constinit const code_map %s_map = cjk_map_build::view(%s_segments, %s_tables);"
                   % (name, name, name))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
