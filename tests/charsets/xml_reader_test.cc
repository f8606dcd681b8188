// The definition-file XML reader: its events against Python's XML parser on
// random documents, the reader's own quirks (attribute lists, declarations,
// trimming), every error text with its position, the path-depth bound and
// handler results.  Inputs are parsed from exact-size heap copies, so a read
// past the end shows under AddressSanitizer.
#include "charsets/xml_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

std::string hex(const char* text, size_t length) { return wz_test::hex({text, length}); }

// Records every event as "E path", "V text", "L path" (plain or hex), and
// can stop the parse at the n-th event by returning non-zero from it.
struct Recorder {
  std::vector<std::string> events;
  bool as_hex = false;
  size_t stop_at = SIZE_MAX;  // index of the event whose handler returns 1

  int record(char kind, const char* text, size_t length) {
    events.push_back(std::string(1, kind) + " " +
                     (as_hex ? hex(text, length) : std::string(text, length)));
    return events.size() - 1 == stop_at ? 1 : 0;
  }
  static Recorder* of(xml_parser* p) { return static_cast<Recorder*>(p->user_data); }
  static int enter(xml_parser* p, const char* t, size_t l) { return of(p)->record('E', t, l); }
  static int value(xml_parser* p, const char* t, size_t l) { return of(p)->record('V', t, l); }
  static int leave(xml_parser* p, const char* t, size_t l) { return of(p)->record('L', t, l); }
};

struct ParseResult {
  int rc;
  std::string error;
  size_t pos;
  size_t lineno;
  std::vector<std::string> events;
};

ParseResult parse(const std::string& text, Recorder recorder = {}) {
  // An exact-size copy: no NUL or slack after the input.
  std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
  memcpy(copy.get(), text.data(), text.size());
  xml_parser p;
  EXPECT_EQ(wz_xml_parser_create(&p), 0);
  wz_xml_set_enter_handler(&p, Recorder::enter);
  wz_xml_set_value_handler(&p, Recorder::value);
  wz_xml_set_leave_handler(&p, Recorder::leave);
  wz_xml_set_user_data(&p, &recorder);
  ParseResult r;
  r.rc = wz_xml_parse(&p, copy.get(), text.size());
  r.error = wz_xml_error_string(&p);
  r.pos = wz_xml_error_pos(&p);
  r.lineno = wz_xml_error_lineno(&p);
  r.events = recorder.events;
  wz_xml_parser_free(&p);
  return r;
}

using Events = std::vector<std::string>;

TEST(XmlReader, MatchesPythonOnRandomDocuments) {
  wz_test::TempDir dir;
  const int kDocs = 300;
  int status = 0;
  wz_test::run_command("python3 " + wz_test::source_dir() +
                           "/tests/charsets/xml_events_oracle.py 2024 " +
                           std::to_string(kDocs) + " " + dir.path(),
                       &status);
  ASSERT_EQ(status, 0);
  for (int n = 0; n < kDocs; n++) {
    const std::string doc = wz_test::read_file(dir.file("doc_" + std::to_string(n) + ".xml"));
    const std::string expected =
        wz_test::read_file(dir.file("events_" + std::to_string(n) + ".txt"));
    ASSERT_FALSE(doc.empty()) << n;
    Recorder recorder;
    recorder.as_hex = true;
    ParseResult r = parse(doc, recorder);
    std::string got;
    for (const auto& e : r.events) got += e + "\n";
    EXPECT_EQ(r.rc, 0) << doc << "\n" << r.error;
    EXPECT_EQ(got, expected) << "document " << n << ":\n" << doc;
  }
}

TEST(XmlReader, DefinitionFileShape) {
  const std::string doc =
      "<?xml version='1.0' encoding=\"utf-8\"?>\n"
      "<!DOCTYPE charsets SYSTEM \"x.dtd\">\n"
      "<charsets max-id='99'>\n"
      "  <!-- a comment -->\n"
      "  <charset name=\"latin2\">\n"
      "    <ctype><map>\n 00 20\n 20 </map></ctype>\n"
      "    <collation name='latin2_x' id=\"99\"/>\n"
      "  </charset>\n"
      "</charsets>\n";
  ParseResult r = parse(doc);
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.error, "");
  const Events expected = {
      "E xml",
      "E xml.version", "V 1.0", "L xml.version",
      "E xml.encoding", "V utf-8", "L xml.encoding",
      "L xml",
      // "<!DOCTYPE charsets SYSTEM ..." : the name, then one name whose
      // following token is used up; the string is never seen.
      "E DOCTYPE",
      "E DOCTYPE.charsets", "L DOCTYPE.charsets",
      "L DOCTYPE",
      "E charsets",
      "E charsets.max-id", "V 99", "L charsets.max-id",
      "E charsets.charset",
      "E charsets.charset.name", "V latin2", "L charsets.charset.name",
      "E charsets.charset.ctype",
      "E charsets.charset.ctype.map",
      "V 00 20\n 20",
      "L charsets.charset.ctype.map",
      "L charsets.charset.ctype",
      "E charsets.charset.collation",
      "E charsets.charset.collation.name", "V latin2_x", "L charsets.charset.collation.name",
      "E charsets.charset.collation.id", "V 99", "L charsets.charset.collation.id",
      "L charsets.charset.collation",
      "L charsets.charset",
      "L charsets",
  };
  EXPECT_EQ(r.events, expected);
}

TEST(XmlReader, TokensAndTrimming) {
  struct Case {
    const char* doc;
    Events events;
  } cases[] = {
      // Nothing, or only blanks and comments: no events at all.
      {"", {}},
      {" \t\r\n ", {}},
      {"<!-- x --> <!---->\n<!-- y -->", {}},
      // Text with only blanks between elements calls no handler.
      {"<a> \n\t </a>", {"E a", "L a"}},
      // Text is trimmed of blanks (not of other bytes) at both ends.
      {"<a>\v x \r\n</a>", {"E a", "V \v x", "L a"}},
      // Strings are trimmed too; both quote kinds; the other quote is text.
      {"<a b=' v w ' c=\"it's\"/>",
       {"E a", "E a.b", "V v w", "L a.b", "E a.c", "V it's", "L a.c", "L a"}},
      // An identifier value, blanks around '='.
      {"<a b = v>", {"E a", "E a.b", "V v", "L a.b"}},
      // An attribute name followed by another name: entered and left
      // without a value, the second name used up.
      {"<a b c d='1'>", {"E a", "E a.b", "L a.b", "E a.d", "V 1", "L a.d"}},
      {"<a b c>", {"E a", "E a.b", "L a.b"}},
      // A name followed by '/' ends the list; the element is empty.
      {"<a b/>", {"E a", "L a"}},
      // A comment between text splits it into two values.
      {"<a>x<!-- c -->y</a>", {"E a", "V x", "V y", "L a"}},
      // An unterminated comment runs to the end of the input.
      {"<a>x<!-- c </a>", {"E a", "V x"}},
      // '!' continues an identifier; '>' and '=' in text are text.
      {"<a!b>x>y=z</a!b>", {"E a!b", "V x>y=z", "L a!b"}},
      // Text before the first tag and after the last one.
      {" lead <a/> trail ", {"V lead", "E a", "L a", "V trail"}},
      // Elements still open at the end are not left.
      {"<a><b>", {"E a", "E a.b"}},
      // An end tag with blanks before '>'.
      {"<a></a \n>", {"E a", "L a"}},
      // Bytes are passed through untouched, NUL included.
      {"<a>\xC3\xA9</a>", {"E a", "V \xC3\xA9", "L a"}},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.doc);
    EXPECT_EQ(r.rc, 0) << c.doc << ": " << r.error;
    EXPECT_EQ(r.events, c.events) << c.doc;
  }
  ParseResult nul = parse(std::string("<a>x\0y</a>", 10));
  EXPECT_EQ(nul.rc, 0);
  EXPECT_EQ(nul.events, (Events{"E a", std::string("V x\0y", 5), "L a"}));
}

TEST(XmlReader, ErrorTextsAndPositions) {
  struct Case {
    const char* doc;
    const char* error;
    size_t pos;
    size_t lineno;
  } cases[] = {
      {"</>", "1: '>' unexpected (ident wanted)", 3, 0},
      {"<a></'a'>", "1: STRING unexpected (ident wanted)", 8, 0},
      {"<a>\n</", "1: EOF unexpected (ident wanted)", 3, 1},
      {"<>", "3: '>' unexpected (ident or '/' wanted)", 2, 0},
      {"<'a'>", "3: STRING unexpected (ident or '/' wanted)", 4, 0},
      {"<?=", "3: '=' unexpected (ident or '/' wanted)", 3, 0},
      {"<!<", "3: '<' unexpected (ident or '/' wanted)", 3, 0},
      {"<a\n\nb=>", "4: '>' unexpected (ident or string wanted)", 4, 2},
      {"<a b=/>", "4: '/' unexpected (ident or string wanted)", 6, 0},
      {"<a b=", "4: EOF unexpected (ident or string wanted)", 5, 0},
      {"<a", "5: EOF unexpected ('>' wanted)", 2, 0},
      {"<a =", "5: '=' unexpected ('>' wanted)", 4, 0},
      {"<a/ x>", "5: IDENT unexpected ('>' wanted)", 5, 0},
      {"<a <!-- c -->>", "5: COMMENT unexpected ('>' wanted)", 13, 0},
      {"<!a ?>", "5: '?' unexpected ('>' wanted)", 5, 0},
      {"<a>\n  <b>\n</a>", "'</a>' unexpected ('</b>' wanted)", 4, 2},
      {"<collation></collatiox>", "'</collatiox>' unexpected ('</collation>' wanted)", 22, 0},
      {"<ab></a>", "'</a>' unexpected ('</ab>' wanted)", 7, 0},
      {"</a>", "'</a>' unexpected ('</>' wanted)", 3, 0},
      {"<?xml version='1'>", "6: '>' unexpected ('?' wanted)", 18, 0},
      {"<?xml", "6: EOF unexpected ('?' wanted)", 5, 0},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.doc);
    EXPECT_EQ(r.rc, 1) << c.doc;
    EXPECT_EQ(r.error, c.error) << c.doc;
    EXPECT_EQ(r.pos, c.pos) << c.doc;
    EXPECT_EQ(r.lineno, c.lineno) << c.doc;
  }
}

TEST(XmlReader, EndTagNamesInErrorsAreCut) {
  const std::string open(40, 'o');
  const std::string close(35, 'c');
  ParseResult r = parse("<" + open + "></" + close + ">");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.error, "'</" + std::string(31, 'c') + ">' unexpected ('</" + std::string(31, 'o') +
                         ">' wanted)");
}

TEST(XmlReader, PathDepthBound) {
  // Nested one-letter elements: a path of n components takes 2n - 1
  // characters.  64 components (127 characters) fit, 65 do not.
  auto nested = [](int depth) {
    std::string doc;
    for (int i = 0; i < depth; i++) doc += "<e>";
    for (int i = 0; i < depth; i++) doc += "</e>";
    return doc;
  };
  ParseResult fits = parse(nested(64));
  EXPECT_EQ(fits.rc, 0) << fits.error;
  EXPECT_EQ(fits.events.size(), 128u);
  EXPECT_EQ(fits.events[63].size(), 2 + 127u);

  ParseResult deep = parse(nested(65));
  EXPECT_EQ(deep.rc, 1);
  EXPECT_EQ(deep.error, "To deep XML");
  EXPECT_EQ(deep.events.size(), 64u);

  // An attribute counts like an element: a 126-character path plus ".b"
  // would need 129 bytes.
  const std::string name(126, 'n');
  ParseResult attr = parse("<" + name + " b='1'/>");
  EXPECT_EQ(attr.rc, 1);
  EXPECT_EQ(attr.error, "To deep XML");
  ParseResult single = parse("<" + std::string(127, 'n') + "/>");
  EXPECT_EQ(single.rc, 0);
  ParseResult too_long = parse("<" + std::string(128, 'n') + "/>");
  EXPECT_EQ(too_long.rc, 1);
  EXPECT_EQ(too_long.error, "To deep XML");

  // Thousands of levels stop at the bound, without recursion.
  ParseResult very_deep = parse(nested(100000));
  EXPECT_EQ(very_deep.rc, 1);
  EXPECT_EQ(very_deep.error, "To deep XML");
}

TEST(XmlReader, HandlerResults) {
  const std::string doc = "<a b='1'>text<c/></a>";
  // Events: 0 E a, 1 E a.b, 2 V 1, 3 L a.b, 4 V text, 5 E a.c, 6 L a.c, 7 L a.
  struct Case {
    size_t stop_at;
    int rc;
    size_t events;
  } cases[] = {
      {0, 1, 1}, {1, 1, 2}, {2, 1, 3}, {3, 1, 4},
      {4, 0, 8},  // the result for text between tags is ignored
      {5, 1, 6}, {6, 1, 7}, {7, 1, 8},
      {SIZE_MAX, 0, 8},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.stop_at = c.stop_at;
    ParseResult r = parse(doc, recorder);
    EXPECT_EQ(r.rc, c.rc) << c.stop_at;
    EXPECT_EQ(r.events.size(), c.events) << c.stop_at;
    EXPECT_EQ(r.error, "") << c.stop_at;  // a handler's stop leaves no text
  }

  // Null handlers count as returning 0.
  xml_parser p;
  wz_xml_parser_create(&p);
  const char text[] = "<a b='1'>x</a>";
  EXPECT_EQ(wz_xml_parse(&p, text, sizeof(text) - 1), 0);
}

TEST(XmlReader, DeclarationsLeaveWhatTheyEnter) {
  // An empty '?' or '!' element leaves twice; the path never goes below
  // empty and the parse goes on.
  ParseResult r = parse("<a><?p/?><!q/></a>");
  EXPECT_EQ(r.events, (Events{"E a", "E a.p", "L a.p", "L a", "E q", "L q", "L "}));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.error, "'</a>' unexpected ('</>' wanted)");
}

TEST(XmlReader, ParserStartsZeroedAndIsReusable) {
  xml_parser p;
  memset(&p, 0x5A, sizeof(p));
  EXPECT_EQ(wz_xml_parser_create(&p), 0);
  EXPECT_EQ(p.user_data, nullptr);
  EXPECT_EQ(p.enter, nullptr);
  EXPECT_STREQ(wz_xml_error_string(&p), "");
  EXPECT_EQ(wz_xml_error_pos(&p), 0u);
  EXPECT_EQ(wz_xml_error_lineno(&p), 0u);

  const char bad[] = "<a></b>";
  EXPECT_EQ(wz_xml_parse(&p, bad, sizeof(bad) - 1), 1);
  EXPECT_STRNE(wz_xml_error_string(&p), "");
  // A new parse starts from an empty path and no error.
  const char good[] = "<b></b>";
  EXPECT_EQ(wz_xml_parse(&p, good, sizeof(good) - 1), 0);
  EXPECT_STREQ(wz_xml_error_string(&p), "");
}

}  // namespace
