// The definition-file loader and the registry's reading of definition
// files.  Part one feeds texts to wz_parse_charset_xml and looks at each
// collation as the callback sees it; part two writes fixture directories
// (Index.xml, set files, broken and hostile files) and goes through the
// registry's lookups end to end.
#include "charsets/charset_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "charsets/wz_unicode.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// What the callback sees.

struct Collation {
  uint32_t number, primary, binary, state;
  std::optional<std::string> csname, name, comment, tailoring;
  std::optional<std::vector<uchar>> ctype, lower, upper, sort;
  std::optional<std::vector<uint16_t>> uni;
};

std::vector<Collation> seen;
int refuse_from = -1;  // the callback returns 1 from this collation on

std::optional<std::string> str(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}
template <typename T>
std::optional<std::vector<T>> table(const T* p, size_t n) {
  return p ? std::optional<std::vector<T>>(std::vector<T>(p, p + n)) : std::nullopt;
}

int record(charset_descriptor* cs) {
  seen.push_back({cs->number, cs->primary_number, cs->binary_number, cs->state,
                  str(cs->csname), str(cs->name), str(cs->comment), str(cs->tailoring),
                  table(cs->ctype, 257), table(cs->to_lower, 256), table(cs->to_upper, 256),
                  table(cs->sort_order, 256), table(cs->tab_to_uni, 256)});
  return refuse_from >= 0 && static_cast<int>(seen.size()) > refuse_from ? 1 : 0;
}

// Parses an exact-size copy of the text and returns the collations seen.
std::vector<Collation> load(const std::string& text, int* rc = nullptr, int refuse = -1) {
  seen.clear();
  refuse_from = refuse;
  std::vector<char> copy(text.begin(), text.end());
  int r = wz_parse_charset_xml(copy.data(), copy.size(), record);
  if (rc) *rc = r;
  return seen;
}

std::string in_set(const std::string& body, const std::string& attrs = "name='x'") {
  return "<charsets><charset " + attrs + ">" + body + "</charset></charsets>";
}

std::string hex_map(const std::vector<unsigned>& values, const char* format = "%02X") {
  std::string out;
  char piece[16];
  for (unsigned v : values) {
    snprintf(piece, sizeof(piece), format, v);
    out += piece;
    out += ' ';
  }
  return out;
}

TEST(CharsetLoader, CollationOfASet) {
  int rc = -1;
  auto c = load(in_set("<description>Test set</description>"
                       "<collation name='x_ci' id='99'/>"),
                &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].number, 99u);
  EXPECT_EQ(c[0].csname, "x");
  EXPECT_EQ(c[0].name, "x_ci");
  EXPECT_EQ(c[0].comment, "Test set");
  EXPECT_EQ(c[0].tailoring, std::nullopt);
  EXPECT_EQ(c[0].ctype, std::nullopt);
  EXPECT_EQ(c[0].sort, std::nullopt);

  // Attributes and child elements are the same thing.
  auto d = load(
      "<charsets><charset><name>x</name><primary-id>98</primary-id><binary-id>99</binary-id>"
      "<collation><name>x_bin</name><id>99</id><flag>binary</flag></collation>"
      "</charset></charsets>");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].csname, "x");
  EXPECT_EQ(d[0].name, "x_bin");
  EXPECT_EQ(d[0].number, 99u);
  EXPECT_EQ(d[0].primary, 98u);
  EXPECT_EQ(d[0].binary, 99u);
  EXPECT_EQ(d[0].state, WZ_CS_BINSORT);
}

TEST(CharsetLoader, MapsRoundTripPrintfHex) {
  std::mt19937 rnd(7);
  const char* formats[] = {"%02X", "%x", "%04x", "%X"};
  for (const char* format : formats) {
    std::vector<unsigned> bytes(257), words(256);
    for (auto& v : bytes) v = rnd() & 0xFF;
    for (auto& v : words) v = rnd() & 0xFFFF;
    const std::string doc = in_set(
        "<ctype><map>" + hex_map(bytes, format) + "</map></ctype>"
        "<lower><map>\n" + hex_map({bytes.begin(), bytes.begin() + 256}, format) + "</map></lower>"
        "<upper><map>\t" + hex_map({bytes.begin() + 1, bytes.end()}, format) + "</map></upper>"
        "<unicode><map>\r\n" + hex_map(words, format) + "</map></unicode>"
        "<collation name='x_ci' id='9'><map>" + hex_map({bytes.rbegin(), bytes.rend() - 1}, format) +
        "</map></collation>");
    auto c = load(doc);
    ASSERT_EQ(c.size(), 1u) << format;
    ASSERT_TRUE(c[0].ctype && c[0].lower && c[0].upper && c[0].uni && c[0].sort);
    for (size_t i = 0; i < 257; i++) EXPECT_EQ((*c[0].ctype)[i], bytes[i]) << format << i;
    for (size_t i = 0; i < 256; i++) {
      EXPECT_EQ((*c[0].lower)[i], bytes[i]) << format << i;
      EXPECT_EQ((*c[0].upper)[i], bytes[i + 1]) << format << i;
      EXPECT_EQ((*c[0].sort)[i], bytes[256 - i]) << format << i;
      EXPECT_EQ((*c[0].uni)[i], words[i]) << format << i;
    }
  }
}

TEST(CharsetLoader, MapPiecesConvertLikeTheSystemsHexConversion) {
  // Bytes are read unsigned at 32 bits (overflow saturates, a minus wraps);
  // 16-bit values signed at 32 bits; the low bits are kept.
  struct Case {
    const char* piece;
    uchar byte;
    uint16_t word;
  } cases[] = {
      {"41", 0x41, 0x0041},
      {"1ff", 0xFF, 0x01FF},
      {"12345", 0x45, 0x2345},
      {"-1", 0xFF, 0xFFFF},
      {"-2", 0xFE, 0xFFFE},
      {"ffffffff", 0xFF, 0xFFFF},            // signed: saturates at 7fffffff
      {"100000000", 0xFF, 0xFFFF},           // unsigned: saturates at ffffffff
      {"-80000001", 0xFF, 0x0000},           // signed: saturates at -80000000
      {"7ffffffe", 0xFE, 0xFFFE},
      {"zz", 0x00, 0x0000},                  // no digit
      {"0x41", 0x00, 0x0000},                // the digits stop at the x
      {"4g", 0x04, 0x0004},
      {"\v9", 0x09, 0x0009},                 // other white space is skipped
  };
  std::string bytes = "<ctype><map>";
  std::string words = "<unicode><map>";
  for (const auto& c : cases) {
    bytes += std::string(c.piece) + "\n";
    words += std::string(c.piece) + " ";
  }
  auto c = load(in_set(bytes + "</map></ctype>" + words + "</map></unicode><collation name='n'/>"));
  ASSERT_EQ(c.size(), 1u);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ((*c[0].ctype)[i], cases[i].byte) << cases[i].piece;
    EXPECT_EQ((*c[0].uni)[i], cases[i].word) << cases[i].piece;
  }
}

TEST(CharsetLoader, ShortAndLongMaps) {
  std::vector<unsigned> full(300);
  for (size_t i = 0; i < full.size(); i++) full[i] = (i * 7 + 1) & 0xFF;
  const std::string ten = "<ctype><map>" + hex_map({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "</map></ctype>";
  const std::string long_map = "<ctype><map>" + hex_map(full) + "</map></ctype>";
  const std::string collation = "<collation name='n' id='5'/>";
  // Within one set a later short map changes only its own entries; a new
  // set starts from zeros.
  auto c = load("<charsets><charset name='a'>" + long_map + collation + ten + collation +
                "</charset><charset name='b'>" + ten + collation + "</charset></charsets>");
  ASSERT_EQ(c.size(), 3u);
  for (size_t i = 0; i < 257; i++) {
    EXPECT_EQ((*c[0].ctype)[i], full[i]) << i;  // 300 values: the first 257 stored
    EXPECT_EQ((*c[1].ctype)[i], i < 10 ? 0 : full[i]) << i;
    EXPECT_EQ((*c[2].ctype)[i], 0) << i;
  }
}

TEST(CharsetLoader, Flags) {
  struct Case {
    std::string flags;
    uint32_t state;
  } cases[] = {
      {"<flag>primary</flag>", WZ_CS_PRIMARY},
      {"<flag>p</flag>", WZ_CS_PRIMARY},
      {"<flag></flag><flag/>", 0},  // no text: the value handler is not called
      {"<flag>binary</flag>", WZ_CS_BINSORT},
      {"<flag>bin</flag>", WZ_CS_BINSORT},
      {"<flag>compiled</flag>", WZ_CS_COMPILED},
      {"<flag>unknown</flag>", 0},
      {"<flag>primaryx</flag>", 0},
      {"<flag>primary</flag><flag>compiled</flag>", WZ_CS_PRIMARY | WZ_CS_COMPILED},
  };
  for (const auto& k : cases) {
    auto c = load(in_set("<collation name='n'>" + k.flags + "</collation>"));
    ASSERT_EQ(c.size(), 1u) << k.flags;
    EXPECT_EQ(c[0].state, k.state) << k.flags;
  }
  // An empty attribute value is a value: the empty prefix of "primary".
  auto e = load(in_set("<collation name='n' flag=''/>"));
  EXPECT_EQ(e[0].state, WZ_CS_PRIMARY);
}

TEST(CharsetLoader, Numbers) {
  struct Case {
    const char* text;
    uint32_t number;
  } cases[] = {
      {"99", 99},
      {"007", 7},
      {"12abc", 12},
      {"abc", 0},
      {"+5", 5},
      {"-5", static_cast<uint32_t>(-5)},      // outside the registry either way
      {"99999999999", 2147483647u},           // saturates instead of overflowing
      {"-99999999999", 0x80000000u},
  };
  for (const auto& k : cases) {
    auto c = load(in_set("<collation name='n' id='" + std::string(k.text) + "'/>",
                         "name='x' primary-id='" + std::string(k.text) + "'"));
    ASSERT_EQ(c.size(), 1u) << k.text;
    EXPECT_EQ(c[0].number, k.number) << k.text;
    EXPECT_EQ(c[0].primary, k.number) << k.text;
  }
}

TEST(CharsetLoader, ValuesAreCut) {
  const std::string long_name(40, 'n');
  const std::string long_comment(70, 'c');
  auto c = load(in_set("<description>" + long_comment + "</description><collation name='" +
                           long_name + "'/>",
                       "name='" + long_name + "'"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].csname, std::string(31, 'n'));
  EXPECT_EQ(c[0].name, std::string(31, 'n'));
  EXPECT_EQ(c[0].comment, std::string(63, 'c'));
}

TEST(CharsetLoader, TailoringRules) {
  auto rules = [](const std::string& body) {
    auto c = load(in_set("<collation name='n'><rules>" + body + "</rules></collation>"));
    EXPECT_EQ(c.size(), 1u);
    return c.empty() ? std::optional<std::string>() : c[0].tailoring;
  };
  EXPECT_EQ(rules("<reset>A</reset><p>b</p><s>c</s><t>d</t>"), " & A < b << c <<< d");
  // Text directly inside rules counts as a reset.
  EXPECT_EQ(rules("x<p>y</p>"), " & x < y");
  // The characters of a rule are cut to 15.
  EXPECT_EQ(rules("<reset>" + std::string(20, 'q') + "</reset>"), " & " + std::string(15, 'q'));

  // Ten resets of single letters fit (4 characters each); growth stops
  // once the text reaches 108 characters.
  std::string ten;
  for (int i = 0; i < 10; i++) ten += "<reset>" + std::string(1, 'a' + i) + "</reset>";
  EXPECT_EQ(rules(ten), " & a & b & c & d & e & f & g & h & i & j");
  std::string many;
  for (int i = 0; i < 40; i++) many += "<reset>" + std::string(1, 'a' + i % 26) + "</reset>";
  auto text = rules(many);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 108u);  // 27 rules; the 28th would need room for 20
  std::string fifteen;
  for (int i = 0; i < 10; i++) fifteen += "<t>" + std::string(15, 'a' + i) + "</t>";
  auto wide = rules(fifteen);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 20u * 6);  // 20 each: the sixth starts at 100, below 108
}

TEST(CharsetLoader, EachCollationStartsFresh) {
  // The second collation gets no number, flags, sort order or tailoring of
  // the first, not even when the first was skipped by the registry; the
  // set's data and its primary and binary numbers stay.
  auto c = load(in_set(
      "<unicode><map>0 1 2</map></unicode>"
      "<collation id='50'><flag>binary</flag><map>01 02</map>"
      "<rules><reset>a</reset></rules></collation>"
      "<collation name='second'/>"
      "<collation name='third' id='51'/>",
      "name='s' primary-id='51' binary-id='50'"));
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].name, std::nullopt);
  EXPECT_EQ(c[0].tailoring, " & a");
  for (size_t i = 1; i < 3; i++) {
    EXPECT_EQ(c[i].csname, "s");
    EXPECT_EQ(c[i].state, 0u);
    EXPECT_EQ(c[i].sort, std::nullopt);
    EXPECT_EQ(c[i].tailoring, std::nullopt);
    ASSERT_TRUE(c[i].uni);
    EXPECT_EQ((*c[i].uni)[2], 2);
    EXPECT_EQ(c[i].primary, 51u);
    EXPECT_EQ(c[i].binary, 50u);
  }
  EXPECT_EQ(c[1].number, 0u);
  EXPECT_EQ(c[2].number, 51u);

  // A new set starts with nothing of the previous one.
  auto d = load(
      "<charsets><charset name='a' primary-id='1'><description>d</description>"
      "<unicode><map>5</map></unicode><collation name='a1'/></charset>"
      "<charset><collation name='b1'/></charset></charsets>");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].csname, std::nullopt);
  EXPECT_EQ(d[1].comment, std::nullopt);
  EXPECT_EQ(d[1].uni, std::nullopt);
  EXPECT_EQ(d[1].primary, 0u);
}

TEST(CharsetLoader, StopsOnErrorsAndRefusals) {
  const std::string two = "<charsets><charset name='x'><collation name='a'/>"
                          "<collation name='b'/></charset></charsets>";
  struct Case {
    std::string text;
    int refuse;
    int rc;
    size_t collations;
  } cases[] = {
      {two, -1, 0, 2},
      {two, 0, 1, 1},  // the first refusal stops the parse
      {two, 1, 1, 2},
      {"<charsets><charset name='x'><collation name='a'/></charsett></charsets>", -1, 1, 1},
      {"<charsets><charset name='x'><collation name='a'/><collation name=>", -1, 1, 1},
      {"<charsets>" + std::string(200, ' ') + "<" + std::string(130, 'e') + ">", -1, 1, 0},
      {"", -1, 0, 0},
      // Elements left open at the end: nothing is handed over.
      {"<charsets><charset name='x'><collation name='a'>", -1, 0, 0},
      // Unknown elements are ignored; a shorter unknown path falls on the
      // first row it begins ("co" begins "collation").
      {"<charsets><charset name='x'><zzz><collation name='a'/></zzz></charset></charsets>",
       -1, 0, 0},
      {"<charsets><charset name='x'><co/></charset></charsets>", -1, 0, 1},
  };
  for (const auto& k : cases) {
    int rc = -1;
    auto c = load(k.text, &rc, k.refuse);
    EXPECT_EQ(rc, k.rc) << k.text;
    EXPECT_EQ(c.size(), k.collations) << k.text;
  }
}

// ---------------------------------------------------------------------------
// The registry reading fixture directories.

// Maps of a small latin1-like set: ASCII letters, identity Unicode map.
struct SetMaps {
  std::string ctype, lower, upper, unicode;
  SetMaps() {
    std::vector<unsigned> ct(257, 0), lo(256), up(256), uni(256);
    for (unsigned b = 0; b < 256; b++) {
      lo[b] = (b >= 'A' && b <= 'Z') ? b + 32 : b;
      up[b] = (b >= 'a' && b <= 'z') ? b - 32 : b;
      uni[b] = b;
      ct[b + 1] = (b >= 'A' && b <= 'Z') ? 0x81 : (b >= 'a' && b <= 'z') ? 0x82 : 0;
    }
    ctype = "<ctype><map>" + hex_map(ct) + "</map></ctype>";
    lower = "<lower><map>" + hex_map(lo) + "</map></lower>";
    upper = "<upper><map>" + hex_map(up) + "</map></upper>";
    unicode = "<unicode><map>" + hex_map(uni, "%04X") + "</map></unicode>";
  }
  std::string all() const { return ctype + lower + upper + unicode; }
};

// Sort orders of the letters: upper case first (A < a < B), lower case
// first (a < A < b), or case-insensitive (A = a < B = b).
enum class Letters { upper_first, lower_first, same };

std::string sort_map(Letters letters) {
  std::vector<unsigned> order(256);
  for (unsigned b = 0; b < 256; b++) order[b] = b;
  for (unsigned i = 0; i < 26; i++) {
    unsigned upper = 0x41 + 2 * i, lower = 0x41 + 2 * i;
    if (letters == Letters::upper_first) lower++;
    if (letters == Letters::lower_first) upper++;
    order['A' + i] = upper;
    order['a' + i] = lower;
  }
  for (unsigned b = 0x5B; b < 0x61; b++) order[b] = 0x75 + (b - 0x5B);
  return "<map>" + hex_map(order) + "</map>";
}

class DefinitionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dir_holder_.path() + "/charsets/";
    mkdir(dir_.c_str(), 0700);
    charsets_dir = dir_.c_str();
    free_charsets();
  }
  void TearDown() override {
    charsets_dir = nullptr;
    free_charsets();
  }
  void write(const std::string& name, const std::string& text) {
    wz_test::write_file(dir_ + name, text);
  }
  std::string numbers(const char* first, const char* second) {
    return "<charsets>"
           "<charset name='xs'><collation name='xs_general_ci' id='" + std::string(first) +
           "'><flag>primary</flag></collation>"
           "<collation name='xs_bin' id='" + std::string(second) + "'><flag>binary</flag></collation>"
           "</charset></charsets>";
  }
  std::vector<int> message_numbers() const {
    std::vector<int> out;
    for (const auto& m : messages) out.push_back(m.number);
    return out;
  }

  wz_test::MessageLog log_;
  const std::vector<wz_test::ReportedMessage>& messages = log_.messages();
  wz_test::TempDir dir_holder_;
  std::string dir_;
  SetMaps maps_;
};

TEST_F(DefinitionFiles, IndexNamesASetWhoseOwnFileCompletesIt) {
  write("Index.xml", numbers("240", "241"));
  write("xs.xml", "<?xml version='1.0'?>\n<charsets><charset name='xs'>" + maps_.all() +
                      "<collation name='xs_general_ci'>" + sort_map(Letters::same) + "</collation>"
                      "<collation name='xs_bin'/></charset></charsets>");
  EXPECT_EQ(get_collation_number("xs_general_ci"), 240u);
  EXPECT_EQ(get_collation_number("XS_BIN"), 241u);
  EXPECT_STREQ(get_charset_name(240), "xs_general_ci");

  charset_descriptor* ci = get_charset_by_name("xs_general_ci", WZ_REPORT);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->state, WZ_CS_PRIMARY | WZ_CS_LOADED | WZ_CS_AVAILABLE | WZ_CS_READY);
  EXPECT_STREQ(ci->csname, "xs");
  EXPECT_EQ(ci->mbminlen, 1u);
  EXPECT_EQ(ci->mbmaxlen, 1u);
  EXPECT_EQ(ci->strxfrm_multiply, 1u);
  EXPECT_NE(ci->state_map, nullptr);
  // Case-insensitive order through the loaded sort map and case maps.
  const uchar a[] = "Hello", b[] = "hELLO", c[] = "help";
  EXPECT_EQ(ci->coll->strnncoll(ci, a, 5, b, 5, false), 0);
  EXPECT_LT(ci->coll->strnncoll(ci, a, 5, c, 4, false), 0);
  char text[] = "MiXeD";
  ci->cset->casedn_str(ci, text);
  EXPECT_STREQ(text, "mixed");
  wz_wc_t code = 0;
  const uchar z[] = "z";
  EXPECT_EQ(ci->cset->mb_wc(ci, &code, z, z + 1), 1);
  EXPECT_EQ(code, static_cast<wz_wc_t>('z'));

  // The binary collation of the same set, completed by the same file.
  charset_descriptor* bin = get_charset(241, WZ_REPORT);
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->state, WZ_CS_BINSORT | WZ_CS_LOADED | WZ_CS_AVAILABLE | WZ_CS_READY);
  EXPECT_EQ(bin->coll, &wz_collation_8bit_bin_handler);
  EXPECT_EQ(bin->max_sort_char, 0xFF);
  EXPECT_GT(bin->coll->strnncoll(bin, b, 5, a, 5, false), 0);  // 'h' > 'H' by byte
  EXPECT_EQ(get_charset_by_csname("xs", WZ_CS_PRIMARY, 0), ci);
  EXPECT_EQ(get_charset_by_csname("xs", WZ_CS_BINSORT, 0), bin);
  EXPECT_TRUE(messages.empty());
}

TEST_F(DefinitionFiles, CaseSensitiveOrderBit) {
  struct Case {
    const char* what;
    Letters letters;
    uint32_t cssort;
  } cases[] = {{"upper case first", Letters::upper_first, WZ_CS_CSSORT},
               {"lower case first", Letters::lower_first, 0},
               {"both cases equal", Letters::same, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    write("Index.xml", "<charsets><charset name='cs'>" + maps_.all() +
                           "<collation name='cs_x' id='242'>" + sort_map(k.letters) +
                           "</collation></charset></charsets>");
    free_charsets();
    charset_descriptor* cs = get_charset(242, 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->state & WZ_CS_CSSORT, k.cssort);
  }
}

TEST_F(DefinitionFiles, IndexNamingACompiledCollationChangesOnlyNumberNamesAndComment) {
  charset_descriptor saved = wz_charset_latin1_bin;
  write("Index.xml", "<charsets><charset name='latin1'><description>West European</description>" +
                         maps_.ctype + "<collation name='latin1_bin' id='47'>" + sort_map(Letters::upper_first) +
                         "</collation></charset></charsets>");
  charset_descriptor* cs = get_charset(47, 0);
  ASSERT_EQ(cs, &wz_charset_latin1_bin);
  EXPECT_STREQ(cs->comment, "West European");
  EXPECT_STREQ(cs->name, "latin1_bin");
  EXPECT_NE(cs->name, saved.name);  // a copy from the file
  EXPECT_EQ(cs->ctype, saved.ctype);
  EXPECT_EQ(cs->sort_order, saved.sort_order);
  EXPECT_EQ(cs->cset, saved.cset);
  EXPECT_EQ(cs->coll, saved.coll);
  const uint32_t registry_bits = WZ_CS_AVAILABLE | WZ_CS_READY;
  EXPECT_EQ(cs->state & ~registry_bits, saved.state & ~registry_bits);
  wz_charset_latin1_bin = saved;
}

// What a file gave a compiled collation lives in the once-only arena, which
// wz_end frees.  A refill starts from the compiled descriptors as they were
// built: a restarted runtime, or a definition directory without the file,
// finds them unchanged and reads nothing that was freed.
TEST_F(DefinitionFiles, RefillsFindCompiledCollationsAsBuilt) {
  const charset_descriptor saved = wz_charset_latin1_bin;
  struct Case {
    const char* what;
    bool restart;
  } cases[] = {{"refill", false}, {"restarted runtime", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    write("Index.xml", "<charsets><charset name='latin1'><description>West European</description>"
                       "<collation name='latin1_bin' id='47' flag='primary'/></charset></charsets>");
    free_charsets();
    charset_descriptor* cs = get_charset(47, 0);
    ASSERT_EQ(cs, &wz_charset_latin1_bin);
    ASSERT_STREQ(cs->comment, "West European");
    ASSERT_NE(cs->state & WZ_CS_PRIMARY, 0u);

    unlink((dir_ + "Index.xml").c_str());
    if (k.restart) {
      wz_end(0);
      ASSERT_EQ(wz_init(), 0);
    }
    free_charsets();
    ASSERT_EQ(get_charset_by_name("latin1_bin", 0), &wz_charset_latin1_bin);
    EXPECT_EQ(cs->name, saved.name);
    EXPECT_EQ(cs->csname, saved.csname);
    EXPECT_EQ(cs->comment, saved.comment);
    EXPECT_EQ(cs->state, saved.state | WZ_CS_AVAILABLE | WZ_CS_READY);
    EXPECT_EQ(get_charset_number("latin1", WZ_CS_PRIMARY), 8u);
    EXPECT_STREQ(get_charset_name(47), "latin1_bin");
  }
  EXPECT_TRUE(messages.empty());
}

// get_charset hands out the default collation by its number without a
// fill.  When a file renamed it and the runtime was restarted, that lookup
// must not find the names and comment the freed arena held.
TEST_F(DefinitionFiles, DefaultCollationAfterARestartIsAsBuilt) {
  const charset_descriptor saved = wz_charset_latin1;
  write("Index.xml", "<charsets><charset name='latin1'><description>West European</description>"
                     "<collation name='latin1_swedish_ci' id='8'/></charset></charsets>");
  ASSERT_EQ(get_charset_by_name("latin1_swedish_ci", 0), &wz_charset_latin1);
  ASSERT_STREQ(wz_charset_latin1.comment, "West European");
  ASSERT_NE(wz_charset_latin1.name, saved.name);  // a copy in the arena

  unlink((dir_ + "Index.xml").c_str());
  wz_end(0);
  ASSERT_EQ(wz_init(), 0);
  free_charsets();
  charset_descriptor* cs = get_charset(8, 0);
  ASSERT_EQ(cs, &wz_charset_latin1);
  EXPECT_STREQ(cs->comment, saved.comment);
  EXPECT_STREQ(cs->name, saved.name);
  EXPECT_EQ(cs->csname, saved.csname);
  EXPECT_TRUE(messages.empty());
}

TEST_F(DefinitionFiles, SkippedAndUnusableCollations) {
  // Each fixture is an Index.xml; every lookup fails cleanly (null and
  // message 28), none hands out a descriptor without its tables.  A
  // registered but incomplete set first tries its own file, which is
  // missing (message 13).
  const std::string full = maps_.all();
  const std::vector<int> unknown_only = {WZE_UNKNOWN_COLLATION};
  const std::vector<int> stat_then_unknown = {WZE_STAT, WZE_UNKNOWN_COLLATION};
  struct Case {
    std::string index;
    const char* name;
    std::vector<int> messages;
  } cases[] = {
      // No id and a name nobody knows: skipped.
      {"<charsets><charset name='u'>" + full + "<collation name='u_ci'/></charset></charsets>",
       "u_ci", unknown_only},
      // Numbers outside the registry: skipped.
      {"<charsets><charset name='u'>" + full +
           "<collation name='u_ci' id='300'/><collation name='u_cj' id='-3'/></charset></charsets>",
       "u_ci", unknown_only},
      // No Unicode map: the set cannot be made ready.
      {"<charsets><charset name='u'>" + maps_.ctype + maps_.lower + maps_.upper +
           "<collation name='u_ci' id='210'>" + sort_map(Letters::upper_first) + "</collation></charset></charsets>",
       "u_ci", stat_then_unknown},
      // A case-insensitive collation without a sort order.
      {"<charsets><charset name='u'>" + full +
           "<collation name='u_ci' id='211'/></charset></charsets>",
       "u_ci", stat_then_unknown},
      // No ctype.
      {"<charsets><charset name='u'>" + maps_.lower + maps_.upper + maps_.unicode +
           "<collation name='u_bin' id='212' flag='binary'/></charset></charsets>",
       "u_bin", stat_then_unknown},
      // A file cannot make a collation compiled.
      {"<charsets><charset name='u'><collation name='u_ci' id='213' flag='compiled'/>"
       "</charset></charsets>",
       "u_ci", stat_then_unknown},
      // A set without a name.
      {"<charsets><charset>" + full + "<collation name='u_bin' id='214' flag='binary'/>"
       "</charset></charsets>",
       "u_bin", unknown_only},
      // A user-defined UCS-2 collation whose rules do not begin with a
      // reset: its init fails ("& expected").  It is loaded, so no set
      // file is looked for.
      {"<charsets><charset name='ucs2'><collation name='ucs2_my_ci' id='215'>"
       "<rules><p>a</p><p>b</p></rules></collation></charset></charsets>",
       "ucs2_my_ci", unknown_only},
      // ... or that tailor a contraction whose base has two weights
      // (U+00DF weighs as "ss").
      {"<charsets><charset name='ucs2'><collation name='ucs2_my_ci' id='215'>"
       "<rules><reset>\\u00DF</reset><p>ab</p></rules></collation></charset></charsets>",
       "ucs2_my_ci", unknown_only},
  };
  for (const auto& k : cases) {
    write("Index.xml", k.index);
    free_charsets();
    log_.clear();
    EXPECT_EQ(get_charset_by_name(k.name, WZ_REPORT), nullptr) << k.index;
    EXPECT_EQ(message_numbers(), k.messages) << k.index;
    // The compiled collations are untouched.
    EXPECT_EQ(get_charset_by_name("latin1_swedish_ci", 0), &wz_charset_latin1);
  }
}

// A UCS-2 collation of a definition file is a Unicode collation ordered by
// its own rules, with the operations of ucs2_unicode_ci.
TEST_F(DefinitionFiles, UserDefinedUcs2CollationFollowsItsRules) {
  write("Index.xml",
        "<charsets><charset name='ucs2'><collation name='ucs2_my_ci' id='216'>"
        "<rules><reset>a</reset><p>b</p><p>c</p></rules></collation></charset></charsets>");
  charset_descriptor* cs = get_charset_by_name("ucs2_my_ci", WZ_REPORT);
  ASSERT_NE(cs, nullptr);
  EXPECT_TRUE(messages.empty());
  EXPECT_STREQ(cs->tailoring, " & a < b < c");
  EXPECT_EQ(cs->state, WZ_CS_LOADED | WZ_CS_AVAILABLE | WZ_CS_READY | WZ_CS_STRNXFRM |
                           WZ_CS_UNICODE);
  EXPECT_EQ(cs->cset, &wz_charset_ucs2_handler);
  EXPECT_EQ(cs->coll, &wz_collation_ucs2_uca_handler);
  EXPECT_EQ(cs->mbminlen, 2u);
  EXPECT_EQ(cs->mbmaxlen, 2u);
  EXPECT_EQ(cs->strxfrm_multiply, 8u);
  EXPECT_EQ(cs->min_sort_char, 9);
  EXPECT_EQ(cs->max_sort_char, 0xFFFF);

  // 'a' weighs 0x0E33: b and c follow it directly.
  auto key = [cs](char c) {
    const uchar unit[2] = {0, static_cast<uchar>(c)};
    uchar out[2];
    cs->coll->strnxfrm(cs, out, 2, unit, 2);
    return out[0] << 8 | out[1];
  };
  EXPECT_EQ(key('a'), 0x0E33);
  EXPECT_EQ(key('b'), 0x0E34);
  EXPECT_EQ(key('c'), 0x0E35);
  EXPECT_EQ(key('d'), 0x0E6D);  // untouched
  // The compiled untailored collation keeps its own order.
  const charset_descriptor* plain = get_charset_by_name("ucs2_unicode_ci", 0);
  const uchar b[2] = {0, 'b'}, bee[2] = {0, 'B'};
  uchar out[2];
  plain->coll->strnxfrm(plain, out, 2, b, 2);
  EXPECT_EQ(out[0] << 8 | out[1], 0x0E4A);
  // Case folds as in the untailored order: 'B' is not tailored.
  EXPECT_GT(cs->coll->strnncoll(cs, bee, 2, b, 2, false), 0);
}

TEST_F(DefinitionFiles, MissingSetFileReportsStatThenUnknownCollation) {
  write("Index.xml", numbers("220", "221"));
  EXPECT_EQ(get_charset_by_name("xs_general_ci", WZ_REPORT), nullptr);
  ASSERT_EQ(message_numbers(), (std::vector<int>{WZE_STAT, WZE_UNKNOWN_COLLATION}));
  EXPECT_NE(messages[0].text.find("Can't get stat of '" + dir_ + "xs.xml'"), std::string::npos)
      << messages[0].text;
  EXPECT_EQ(messages[1].text, "Collation 'xs_general_ci' is not a compiled collation and is not "
                              "specified in the '" + dir_ + "Index.xml' file");

  // The file is read again while the slot is not ready: once it exists,
  // the same lookup succeeds.
  write("xs.xml", "<charsets><charset name='xs'>" + maps_.all() + "<collation name='xs_general_ci'>" +
                      sort_map(Letters::same) + "</collation></charset></charsets>");
  log_.clear();
  EXPECT_NE(get_charset_by_name("xs_general_ci", WZ_REPORT), nullptr);
  EXPECT_TRUE(messages.empty());
}

TEST_F(DefinitionFiles, SetFileNamesStayInTheDirectory) {
  // A complete set file waits one level up, where "../up" would find it.
  const std::string set = "<charsets><charset name='up'>" + maps_.all() +
                          "<collation name='up_ci' id='230'>" + sort_map(Letters::upper_first) +
                          "</collation></charset></charsets>";
  wz_test::write_file(dir_holder_.path() + "/up.xml", set);
  struct Case {
    const char* csname;
  } cases[] = {{"../up"}, {"./up"}, {"a/b"}, {"up.xml"}, {""}};
  for (const auto& k : cases) {
    write("Index.xml", "<charsets><charset name='" + std::string(k.csname) +
                           "'><collation name='up_ci' id='230'/></charset></charsets>");
    free_charsets();
    log_.clear();
    EXPECT_EQ(get_charset(230, WZ_REPORT), nullptr) << k.csname;
    EXPECT_EQ(message_numbers(), std::vector<int>{WZE_UNKNOWN_CHARSET}) << k.csname;
  }
  // The same set under a plain name is read.
  write("up.xml", set);
  write("Index.xml", "<charsets><charset name='up'><collation name='up_ci' id='230'/>"
                     "</charset></charsets>");
  free_charsets();
  EXPECT_NE(get_charset(230, 0), nullptr);
}

TEST_F(DefinitionFiles, PathsThatDoNotFitAreUnreadable) {
  // A directory whose name leaves room for "Index.xml" but not for the
  // set's file; a file with the cut name must not be read instead.
  std::string dir = dir_holder_.path();
  while (dir.size() < 998) {
    dir += "/" + std::string(std::min<size_t>(200, 998 - dir.size()), 'd');
    mkdir(dir.c_str(), 0700);
  }
  dir += "/";
  ASSERT_LT(dir.size() + strlen("Index.xml"), 1024u);
  const std::string csname(31, 's');
  ASSERT_GT(dir.size() + csname.size() + 4, 1023u);
  charsets_dir = dir.c_str();
  free_charsets();
  wz_test::write_file(dir + "Index.xml", "<charsets><charset name='" + csname +
                                             "'><collation name='long_ci' id='231'/>"
                                             "</charset></charsets>");
  const std::string set = "<charsets><charset name='" + csname + "'>" + maps_.all() +
                          "<collation name='long_ci'>" + sort_map(Letters::upper_first) +
                          "</collation></charset></charsets>";
  const std::string cut = (dir + csname + ".xml").substr(0, 1023);
  wz_test::write_file(cut, set);
  EXPECT_EQ(get_collation_number("long_ci"), 231u);
  EXPECT_EQ(get_charset(231, 0), nullptr);
}

TEST_F(DefinitionFiles, BrokenIndexKeepsWhatCameBefore) {
  write("Index.xml", "<charsets><charset name='xs'>" + maps_.all() +
                         "<collation name='xs_bin' id='240' flag='binary'/>"
                         "<collation name='xs_b2' id='241' flag='binary'></charset></charsets>");
  EXPECT_NE(get_charset(240, 0), nullptr);
  EXPECT_EQ(get_collation_number("xs_b2"), 0u);
  EXPECT_EQ(get_charset(8, 0), &wz_charset_latin1);
}

TEST_F(DefinitionFiles, UnreadableFiles) {
  // Nothing: no Index.xml at all.  Compiled collations are still there.
  EXPECT_EQ(get_charset_by_name("latin1_bin", 0), &wz_charset_latin1_bin);
  EXPECT_TRUE(messages.empty());

  struct Case {
    const char* what;
    int rc;
  } cases[] = {{"missing", 1}, {"directory", 1}, {"fifo", 1}, {"too large", 1},
               {"largest", 0}, {"empty", 0}};
  for (const auto& k : cases) {
    const std::string path = dir_ + "f_" + std::to_string(&k - cases);
    const std::string what = k.what;
    if (what == "directory") mkdir(path.c_str(), 0700);
    if (what == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (what == "too large") wz_test::write_file(path, std::string(WZ_MAX_CHARSET_FILE + 1, ' '));
    if (what == "largest") wz_test::write_file(path, std::string(WZ_MAX_CHARSET_FILE, ' '));
    if (what == "empty") wz_test::write_file(path, "");
    log_.clear();
    pthread_mutex_lock(&THR_LOCK_charset);
    EXPECT_EQ(wz_read_charset_file(path.c_str(), 0), k.rc) << k.what;
    pthread_mutex_unlock(&THR_LOCK_charset);
    EXPECT_TRUE(messages.empty()) << k.what;
  }
  // With WZ_REPORT a missing file reports its status failure.
  pthread_mutex_lock(&THR_LOCK_charset);
  EXPECT_EQ(wz_read_charset_file((dir_ + "none.xml").c_str(), WZ_REPORT), 1);
  pthread_mutex_unlock(&THR_LOCK_charset);
  EXPECT_EQ(message_numbers(), std::vector<int>{WZE_STAT});
}

}  // namespace
