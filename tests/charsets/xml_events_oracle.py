#!/usr/bin/env python3
"""Writes random well-formed XML documents and, for each, the events that
the definition-file reader must report, as Python's own XML parser sees them.

Usage: xml_events_oracle.py SEED COUNT DIR
Writes DIR/doc_N.xml and DIR/events_N.txt for N in 0..COUNT-1.

Event lines: "E <path>", "V <value>", "L <path>", each field hex-encoded
bytes.  A path is the dotted names of the open elements, with the attribute
name last while an attribute is read.  Text between two tags is trimmed of
blanks and reported only when something is left; a comment separates texts.
"""
import io
import random
import sys
import xml.sax
import xml.sax.handler

BLANKS = " \t\r\n"
NAMES = ["a", "bb", "map", "x-y", "n_1", "charset", "collation", "\u00f1ame", "Z9"]
WORDS = ["41", "0x7F", "latin2", "a=b", "q>r", "\"quoted\"", "it's", "\u00e9t\u00e9", "/", "?", "!"]


def gen_text(rnd):
    parts = []
    for _ in range(rnd.randint(0, 4)):
        parts.append(rnd.choice(WORDS))
        parts.append(rnd.choice([" ", "  ", "\n", "\t", " \n "]))
    if rnd.random() < 0.5:
        parts.insert(0, rnd.choice(["", " ", "\n  "]))
    return "".join(parts)


def gen_value(rnd):
    chars = "abcxyz0123456789,;:.-_\u00e9"
    n = rnd.randint(0, 8)
    value = "".join(rnd.choice(chars) for _ in range(n))
    if n > 2 and rnd.random() < 0.3:
        value = value[:1] + " " + value[1:]
    return value


def gen_space(rnd, allow_empty=False):
    if allow_empty and rnd.random() < 0.5:
        return ""
    return rnd.choice([" ", "  ", "\n", "\t", " \n\t"])


def gen_element(rnd, depth):
    name = rnd.choice(NAMES)
    out = ["<", name]
    used = set()
    for _ in range(rnd.randint(0, 3)):
        attr = rnd.choice(NAMES)
        if attr in used:
            continue
        used.add(attr)
        quote = rnd.choice(["\"", "'"])
        out += [gen_space(rnd), attr, gen_space(rnd, True), "=", gen_space(rnd, True),
                quote, gen_value(rnd), quote]
    children = rnd.randint(0, 3) if depth < 5 else 0
    if children == 0 and rnd.random() < 0.4:
        out += [gen_space(rnd, True), "/>"]
        return "".join(out)
    out += [gen_space(rnd, True), ">"]
    for _ in range(children):
        out.append(gen_text(rnd))
        if rnd.random() < 0.2:
            out.append("<!-- note " + rnd.choice(WORDS) + " -->")
        out.append(gen_element(rnd, depth + 1))
    out.append(gen_text(rnd))
    out += ["</", name, gen_space(rnd, True), ">"]
    return "".join(out)


class Recorder(xml.sax.handler.ContentHandler, xml.sax.handler.LexicalHandler):
    def __init__(self):
        super().__init__()
        self.path = []
        self.text = []
        self.events = []

    def flush(self):
        text = "".join(self.text).strip(BLANKS)
        self.text = []
        if text:
            self.emit("V", text)

    def emit(self, kind, text):
        self.events.append(kind + " " + text.encode("utf-8").hex())

    def startElement(self, name, attrs):
        self.flush()
        self.path.append(name)
        self.emit("E", ".".join(self.path))
        for attr in attrs.getNames():
            attr_path = ".".join(self.path + [attr])
            self.emit("E", attr_path)
            self.emit("V", attrs.getValue(attr))
            self.emit("L", attr_path)

    def endElement(self, name):
        self.flush()
        self.emit("L", ".".join(self.path))
        self.path.pop()

    def characters(self, content):
        self.text.append(content)

    def comment(self, content):
        self.flush()


def main():
    seed, count, directory = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rnd = random.Random(seed)
    for n in range(count):
        doc = gen_space(rnd, True) + gen_element(rnd, 0) + gen_space(rnd, True)
        data = doc.encode("utf-8")
        recorder = Recorder()
        parser = xml.sax.make_parser()
        parser.setContentHandler(recorder)
        parser.setProperty(xml.sax.handler.property_lexical_handler, recorder)
        source = xml.sax.xmlreader.InputSource()
        source.setByteStream(io.BytesIO(data))
        parser.parse(source)
        with open(f"{directory}/doc_{n}.xml", "wb") as f:
            f.write(data)
        with open(f"{directory}/events_{n}.txt", "w") as f:
            f.write("\n".join(recorder.events) + "\n")


if __name__ == "__main__":
    main()
