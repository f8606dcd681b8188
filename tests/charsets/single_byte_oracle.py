#!/usr/bin/env python3
"""What Python's codecs say about a single-byte character set.

Usage: single_byte_oracle.py KIND CODEC
  decode   256 lines, one per byte: the Unicode code in hex, or "-" when the
           codec does not decode the byte.
  encode   one line of 65536 fields, one per code 0..0xFFFF: the byte in two
           hex digits, or "--" when the codec cannot encode the code.
  classes  128 lines, one per byte 0x80..0xFF: the byte of the character's
           lower case, of its upper case (the byte itself when the other
           case is not in the set) and its class bits (01 upper, 02 lower,
           20 control, 48 no-break space, 10 anything else), all in hex, or
           "-" when the codec does not decode the byte.
"""
import sys
import unicodedata


def decode(codec, b):
    try:
        return bytes([b]).decode(codec)
    except UnicodeDecodeError:
        return None


def encode(codec, text):
    try:
        out = text.encode(codec)
    except UnicodeEncodeError:
        return None
    return out[0] if len(out) == 1 else None


def char_class(ch):
    category = unicodedata.category(ch)
    if category == "Lu":
        return 0x01
    if category == "Ll":
        return 0x02
    if category.startswith("C"):
        return 0x20
    if ch == "\u00a0":
        return 0x48
    return 0x10


def main():
    kind, codec = sys.argv[1], sys.argv[2]
    if kind == "decode":
        for b in range(256):
            ch = decode(codec, b)
            print("-" if ch is None else "%x" % ord(ch))
    elif kind == "encode":
        fields = []
        for code in range(0x10000):
            b = None if 0xD800 <= code <= 0xDFFF else encode(codec, chr(code))
            fields.append("--" if b is None else "%02x" % b)
        print("".join(fields))
    elif kind == "classes":
        for b in range(0x80, 0x100):
            ch = decode(codec, b)
            if ch is None:
                print("-")
                continue
            lower = encode(codec, ch.lower())
            upper = encode(codec, ch.upper())
            print("%02x %02x %02x" % (b if lower is None else lower, b if upper is None else upper,
                                      char_class(ch)))
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
