// The Unicode maps of latin2, cp1250 and tis620 against Python's codecs and
// iconv, their inverses, and the set tables of the three sets against what
// the codecs say of each character.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/czech_tables.h"
#include "charsets/czech_thai_maps.h"
#include "charsets/wz_charset.h"
#include "latin1/latin1_tables.h"
#include "tests/charsets/iconv_oracle.h"
#include "tests/support/test_support.h"

namespace {

using wz_iconv_oracle::kNone;  // not decoded / not encoded

struct mapped_set {
  const char* name;
  const charset_descriptor* cs;
  const char* codec;  // Python's name
  const char* iconv;  // iconv's name
};

const mapped_set kSets[] = {
    {"latin2", &wz_charset_latin2_czech_ci, "iso8859_2", "ISO-8859-2"},
    {"cp1250", &wz_charset_cp1250_czech_ci, "cp1250", "CP1250"},
    {"tis620", &wz_charset_tis620_thai_ci, "tis_620", "TIS-620"},
};

// Where our maps differ from an oracle, on purpose: a range of bytes (when
// decoding) or codes (when encoding), and what we give there instead.
struct difference {
  const char* set;
  bool python, iconv;  // the oracles it differs from
  uint32_t first, last;
  int ours;  // kNone, or the code (decoding) / byte (encoding)
};

// latin2 leaves 0x7F-0x9F unmapped, where both codecs give the C0/C1 code.
// tis620 decodes the bytes TIS-620 leaves undefined as U+FFFD; glibc's
// TIS-620 also leaves the C1 controls out, which tis620 maps.
const difference kDecodeDifferences[] = {
    {"latin2", true, true, 0x7F, 0x9F, kNone},
    {"tis620", true, true, 0xA0, 0xA0, 0xFFFD},
    {"tis620", true, true, 0xDB, 0xDE, 0xFFFD},
    {"tis620", true, true, 0xFC, 0xFF, 0xFFFD},
    {"tis620", false, true, 0x80, 0x9F, -2},  // -2: the byte's own code
};

// The inverses: U+007F-U+009F have no latin2 byte; U+FFFD encodes as the
// last byte that decodes to it; the C1 controls have tis620 bytes.
const difference kEncodeDifferences[] = {
    {"latin2", true, true, 0x7F, 0x9F, kNone},
    {"tis620", true, true, 0xFFFD, 0xFFFD, 0xFF},
    {"tis620", false, true, 0x80, 0x9F, -2},  // -2: the code's own byte
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string oracle(const std::string& kind, const std::string& codec) {
  int status = -1;
  const std::string out = wz_test::run_command("python3 " + wz_test::source_dir() +
                                                   "/tests/charsets/single_byte_oracle.py " +
                                                   kind + " " + codec,
                                               &status);
  EXPECT_EQ(status, 0) << kind << " " << codec;
  return out;
}

std::array<int, 256> python_decode(const char* codec) {
  std::array<int, 256> codes;
  const std::vector<std::string> out = lines(oracle("decode", codec));
  EXPECT_EQ(out.size(), 256u);
  for (size_t b = 0; b < 256; b++)
    codes[b] = b >= out.size() || out[b] == "-" ? kNone : std::stoi(out[b], nullptr, 16);
  return codes;
}

std::vector<int> python_encode(const char* codec) {
  const std::string out = oracle("encode", codec);
  std::vector<int> bytes(0x10000, kNone);
  EXPECT_GE(out.size(), 2u * 0x10000);
  for (size_t c = 0; c < 0x10000 && 2 * c + 1 < out.size(); c++) {
    const std::string field = out.substr(2 * c, 2);
    if (field != "--") bytes[c] = std::stoi(field, nullptr, 16);
  }
  return bytes;
}

template <typename Table>
void apply(Table& expected, const difference* begin, const difference* end, const char* set,
           bool for_iconv) {
  for (const difference* d = begin; d != end; d++) {
    if (strcmp(d->set, set) != 0 || !(for_iconv ? d->iconv : d->python)) continue;
    for (uint32_t v = d->first; v <= d->last; v++)
      expected[v] = d->ours == -2 ? static_cast<int>(v) : d->ours;
  }
}

int our_code(const charset_descriptor* cs, uint32_t b) {
  const uchar byte = static_cast<uchar>(b);
  wz_wc_t code = 0xDEAD;
  const int read = cs->cset->mb_wc(cs, &code, &byte, &byte + 1);
  if (read == 1) return static_cast<int>(code);
  EXPECT_EQ(read, 0) << "byte " << b;
  return kNone;
}

int our_byte(const charset_descriptor* cs, uint32_t code) {
  uchar byte = 0xEE;
  const int written = cs->cset->wc_mb(cs, code, &byte, &byte + 1);
  if (written == 1) return byte;
  EXPECT_EQ(written, 0) << "code " << code;
  return kNone;
}

TEST(CzechThaiMaps, DecodeEveryByteAsTheCodecsDo) {
  for (const mapped_set& set : kSets) {
    SCOPED_TRACE(set.name);
    std::array<int, 256> by_python = python_decode(set.codec);
    std::array<int, 256> by_iconv = wz_iconv_oracle::decode_bytes(set.iconv);
    apply(by_python, std::begin(kDecodeDifferences), std::end(kDecodeDifferences), set.name,
          false);
    apply(by_iconv, std::begin(kDecodeDifferences), std::end(kDecodeDifferences), set.name, true);
    for (uint32_t b = 0; b < 256; b++) {
      const int ours = our_code(set.cs, b);
      EXPECT_EQ(ours, by_python[b]) << "byte " << b << " against Python";
      EXPECT_EQ(ours, by_iconv[b]) << "byte " << b << " against iconv";
      EXPECT_EQ(set.cs->tab_to_uni[b], ours == kNone ? 0 : ours) << "byte " << b;
    }
  }
}

TEST(CzechThaiMaps, EncodeEveryCodeAsTheCodecsDo) {
  for (const mapped_set& set : kSets) {
    SCOPED_TRACE(set.name);
    std::vector<int> by_python = python_encode(set.codec);
    std::vector<int> by_iconv = wz_iconv_oracle::encode_codes(set.iconv);
    apply(by_python, std::begin(kEncodeDifferences), std::end(kEncodeDifferences), set.name,
          false);
    apply(by_iconv, std::begin(kEncodeDifferences), std::end(kEncodeDifferences), set.name, true);
    int python_mismatches = 0, iconv_mismatches = 0;
    for (uint32_t c = 0; c < 0x10000; c++) {
      const int ours = our_byte(set.cs, c);
      if (ours != by_python[c] && python_mismatches++ < 10)
        ADD_FAILURE() << "code " << c << ": " << ours << ", Python " << by_python[c];
      if (ours != by_iconv[c] && iconv_mismatches++ < 10)
        ADD_FAILURE() << "code " << c << ": " << ours << ", iconv " << by_iconv[c];
    }
    EXPECT_EQ(python_mismatches, 0);
    EXPECT_EQ(iconv_mismatches, 0);
  }
}

// Each byte's code goes back to the byte, and each code that encodes goes
// to a byte that decodes to it: the maps are exact inverses (but for
// U+FFFD, which several tis620 bytes decode to).
TEST(CzechThaiMaps, InversesAreExact) {
  for (const mapped_set& set : kSets) {
    SCOPED_TRACE(set.name);
    for (uint32_t b = 0; b < 256; b++) {
      const int code = our_code(set.cs, b);
      if (code == kNone || code == 0xFFFD) continue;
      EXPECT_EQ(our_byte(set.cs, static_cast<uint32_t>(code)), static_cast<int>(b)) << b;
    }
    for (uint32_t c = 0; c < 0x10000; c++) {
      const int b = our_byte(set.cs, c);
      if (b != kNone) {
        EXPECT_EQ(our_code(set.cs, static_cast<uint32_t>(b)), static_cast<int>(c))
            << "U+" << std::hex << c;
      }
    }
  }
}

struct index_row {
  uint32_t from, to;
};

std::vector<index_row> rows_of(const uni_index_entry* index) {
  std::vector<index_row> rows;
  for (const uni_index_entry* r = index; r->tab != nullptr; r++) rows.push_back({r->from, r->to});
  return rows;
}

// The committed indexes have one row per page in use, most characters
// first; the set's init builds an equal one when the registry readies it.
TEST(CzechThaiMaps, IndexesHaveOneRowPerPage) {
  struct {
    const char* name;
    const uni_index_entry* index;
    std::vector<index_row> rows;
  } cases[] = {
      {"latin2_czech_cs", idx_uni_8859_2, {{0x0000, 0x00FD}, {0x0102, 0x017E}, {0x02C7, 0x02DD}}},
      {"cp1250_czech_cs",
       idx_uni_cp1250,
       {{0x0000, 0x00FD}, {0x0102, 0x017E}, {0x2013, 0x20AC}, {0x02C7, 0x02DD}, {0x2122, 0x2122}}},
  };
  free_charsets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<index_row> rows = rows_of(c.index);
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].from, c.rows[i].from) << i;
      EXPECT_EQ(rows[i].to, c.rows[i].to) << i;
    }
    const charset_descriptor* cs = get_charset_by_name(c.name, 0);
    ASSERT_NE(cs, nullptr);
    const uni_index_entry* built = cs->tab_from_uni;
    ASSERT_NE(built, c.index);  // the init's own index, not the committed one
    for (size_t i = 0; i < rows.size(); i++) {
      ASSERT_NE(built[i].tab, nullptr) << i;
      ASSERT_EQ(built[i].from, c.index[i].from);
      ASSERT_EQ(built[i].to, c.index[i].to);
      EXPECT_EQ(memcmp(built[i].tab, c.index[i].tab, c.index[i].to - c.index[i].from + 1), 0);
    }
    EXPECT_EQ(built[rows.size()].tab, nullptr);
  }
  free_charsets();
}

TEST(CzechThaiMaps, ConversionEdges) {
  const charset_descriptor* tis620 = &wz_charset_tis620_thai_ci;
  uchar byte = 0xEE;
  // Beyond 16 bits nothing encodes, though the low bits name a Thai letter.
  EXPECT_EQ(tis620->cset->wc_mb(tis620, 0x10E01, &byte, &byte + 1), 0);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(tis620->cset->wc_mb(tis620, 0xFFFFFFFF, &byte, &byte + 1), 0);
  EXPECT_EQ(tis620->cset->wc_mb(tis620, 0x0E01, &byte, &byte + 1), 1);
  EXPECT_EQ(byte, 0xA1);
  EXPECT_EQ(tis620->cset->wc_mb(tis620, 0, &byte, &byte + 1), 1);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(tis620->cset->wc_mb(tis620, 'A', &byte, &byte), -1);
  wz_wc_t code;
  EXPECT_EQ(tis620->cset->mb_wc(tis620, &code, &byte, &byte), -1);
  for (const mapped_set& set : kSets) {
    EXPECT_EQ(set.cs->cset->wc_mb(set.cs, 0x10041, &byte, &byte + 1), 0) << set.name;
    EXPECT_EQ(set.cs->cset->wc_mb(set.cs, 'A', &byte, &byte), -1) << set.name;
  }
}

// The set tables.  Bytes 0x00-0x7F have the ASCII classes and case maps (as
// latin1 has them); above, the tables follow the characters, with the
// differences listed.
TEST(CzechThaiTables, AsciiHalvesAreAscii) {
  for (const mapped_set& set : kSets) {
    SCOPED_TRACE(set.name);
    EXPECT_EQ(set.cs->ctype[0], 0);
    for (uint32_t b = 0; b < 0x80; b++) {
      EXPECT_EQ(set.cs->ctype[b + 1], ctype_latin1[b + 1]) << b;
      EXPECT_EQ(set.cs->to_lower[b], to_lower_latin1[b]) << b;
      EXPECT_EQ(set.cs->to_upper[b], to_upper_latin1[b]) << b;
    }
  }
}

struct table_difference {
  uchar byte;
  int lower, upper, cls;  // -1: as the codec says
};

TEST(CzechThaiTables, HighHalvesFollowTheCharacters) {
  // latin2's case maps pair 0xA0-0xA6 with 0xB1-0xB6 one byte off and leave
  // Đ/đ alone; its classes are shifted likewise around 0xA0.  cp1250 pairs
  // § (0xA7) with ß (0xDF) as cases of each other.
  const struct {
    const mapped_set* set;
    std::vector<table_difference> differences;
  } cases[] = {
      {&kSets[0],
       {{0x88, -1, -1, 0x28}, {0x89, -1, -1, 0x28}, {0x8A, -1, -1, 0x28}, {0x8B, -1, -1, 0x28},
        {0x8C, -1, -1, 0x28}, {0x9F, -1, -1, 0x48}, {0xA0, 0xB1, -1, 0x01}, {0xA1, 0xA1, -1, 0x10},
        {0xA2, 0xB3, -1, 0x01}, {0xA3, 0xA3, -1, 0x10}, {0xA4, 0xB5, -1, 0x01}, {0xA5, 0xB6, -1, -1},
        {0xA6, 0xA6, -1, 0x10}, {0xA7, -1, -1, 0x00}, {0xA8, -1, -1, 0x00}, {0xAD, -1, -1, 0x10},
        {0xB1, -1, 0xA0, -1},   {0xB3, -1, 0xA2, -1},   {0xB5, -1, 0xA4, -1},   {0xB6, -1, 0xA5, -1},
        {0xD0, 0xD0, -1, 0x10}, {0xDF, -1, -1, 0x10},   {0xF0, -1, 0xF0, -1}}},
      {&kSets[1],
       {{0x80, -1, -1, 0x20}, {0x81, 0x81, 0x81, 0x20}, {0x83, 0x83, 0x83, 0x20},
        {0x88, 0x88, 0x88, 0x20}, {0x90, 0x90, 0x90, 0x20}, {0x98, 0x98, 0x98, 0x20},
        {0xA7, 0xDF, -1, 0x01}, {0xAD, -1, -1, 0x10}, {0xB5, -1, -1, 0x10}, {0xDF, -1, 0xA7, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set->name);
    const charset_descriptor* cs = c.set->cs;
    const std::vector<std::string> out = lines(oracle("classes", c.set->codec));
    ASSERT_EQ(out.size(), 128u);
    for (uint32_t b = 0x80; b < 0x100; b++) {
      int lower = -1, upper = -1, cls = -1;
      if (out[b - 0x80] != "-") sscanf(out[b - 0x80].c_str(), "%x %x %x", &lower, &upper, &cls);
      for (const table_difference& d : c.differences) {
        if (d.byte != b) continue;
        if (d.lower != -1) lower = d.lower;
        if (d.upper != -1) upper = d.upper;
        if (d.cls != -1) cls = d.cls;
      }
      EXPECT_EQ(cs->to_lower[b], lower) << "byte " << b;
      EXPECT_EQ(cs->to_upper[b], upper) << "byte " << b;
      EXPECT_EQ(cs->ctype[b + 1], cls) << "byte " << b;
    }
  }
}

TEST(CzechThaiTables, Tis620HasNoClassesAboveAscii) {
  const charset_descriptor* cs = &wz_charset_tis620_thai_ci;
  for (uint32_t b = 0x80; b < 0x100; b++) {
    EXPECT_EQ(cs->ctype[b + 1], 0) << b;
    EXPECT_EQ(cs->to_lower[b], b) << b;
    EXPECT_EQ(cs->to_upper[b], b) << b;
  }
  // Its sort order folds letters and moves five punctuation bytes.
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t expected = b >= 'a' && b <= 'z' ? b - 0x20 : b;
    if (b == 0x5B) expected = 0x5C;
    if (b == 0x5C) expected = 0x5D;
    if (b == 0x5D) expected = 0x5B;
    if (b == 0x60) expected = 0x45;
    if (b == 0x7E) expected = 0x59;
    EXPECT_EQ(cs->sort_order[b], expected) << b;
  }
  EXPECT_EQ(wz_charset_tis620_bin.sort_order, nullptr);
}

}  // namespace
