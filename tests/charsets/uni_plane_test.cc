// uni_plane against this test's own reading of the Unicode 3.0.0 character
// database committed beside its generator: every code 0x0000-0xFFFF, the
// pages that exist, and the rows that tell the rules apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_unicode.h"
#include "tests/support/test_support.h"

namespace {

// One parsed line of the database. The upper and lower fields start as the row's own code, so a
// character without a case mapping needs no special test later.
struct database_row {
  std::string category;
  std::vector<uint32_t> canonical;  // empty for none or a tagged (compatibility) one
  uint32_t upper, lower;
};

// The getline loop yields no field after a final separator, so "a;b;" would give two fields; the
// check after it adds the empty third. Without that, a database line whose last field is empty
// would have 14 fields and be dropped by read_database. An empty line gives no fields.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) fields.push_back(field);
  if (!line.empty() && line.back() == sep) fields.push_back("");
  return fields;
}

// A file that cannot be opened gives an empty map rather than an error; the caller's size check
// catches that.
std::map<uint32_t, database_row> read_database() {
  std::ifstream in(wz_test::source_dir() + "/tools/data/unicode/UnicodeData-3.0.0.txt");
  std::map<uint32_t, database_row> rows;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split(line, ';');
    if (f.size() != 15) continue;
    const uint32_t code = std::stoul(f[0], nullptr, 16);
    database_row row{f[2], {}, code, code};
    // A canonical mapping is a bare list of hexadecimal codes: "0041 0300" becomes {0x41, 0x300}.
    if (!f[5].empty() && f[5][0] != '<') {
      std::istringstream d(f[5]);
      for (std::string part; d >> part;) row.canonical.push_back(std::stoul(part, nullptr, 16));
    }
    if (!f[12].empty()) row.upper = std::stoul(f[12], nullptr, 16);
    if (!f[13].empty()) row.lower = std::stoul(f[13], nullptr, 16);
    rows[code] = row;
  }
  return rows;
}

// High bytes of the codes that have a page. On any other page a code must map to itself even if
// the database decomposes it, as it does U+304C.
const std::set<uint32_t> kPages = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1E, 0x1F, 0x21, 0x24, 0xFF};

TEST(UniPlane, EveryCodeFollowsTheDatabase) {
  const std::map<uint32_t, database_row> db = read_database();
  ASSERT_GT(db.size(), 10000u);
  auto upper = [&db](uint32_t c) { auto it = db.find(c); return it == db.end() ? c : it->second.upper; };
  auto lower = [&db](uint32_t c) { auto it = db.find(c); return it == db.end() ? c : it->second.lower; };
  for (uint32_t page = 0; page < 256; page++) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_EQ(uni_plane[page] != nullptr, kPages.count(page) == 1);
  }
  for (uint32_t code = 0; code <= 0xFFFF; code++) {
    uint32_t up = code, low = code, sort = code;
    if (kPages.count(code >> 8)) {
      up = upper(code);
      low = lower(code);
      uint32_t base = code;
      // Follows the first code of each decomposition down to a bare letter: 0x1F80 to 0x1F00 to
      // 0x03B1, whose upper case 0x0391 is the sort weight. A mapping to a single code is not
      // followed, so 0x212B keeps its own weight, and neither is a non-letter such as 0x0385.
      for (auto it = db.find(base); it != db.end() && it->second.category[0] == 'L' &&
                                    it->second.canonical.size() >= 2;
           it = db.find(base))
        base = it->second.canonical[0];
      // Both cases of short i would otherwise reduce to 0x0418. Upper case is taken after the
      // reduction because 0x01F0 has none of its own, while its base 0x006A gives 0x004A.
      sort = (code == 0x0419 || code == 0x0439) ? 0x0419 : upper(base);
    }
    ASSERT_EQ(wz_unicode_upper(code), up) << std::hex << code;
    ASSERT_EQ(wz_unicode_lower(code), low) << std::hex << code;
    ASSERT_EQ(wz_unicode_sort(code), sort) << std::hex << code;
    // A UTF-8 key never outgrows its text.
    auto utf8_length = [](uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : 3; };
    ASSERT_LE(utf8_length(sort), utf8_length(code)) << std::hex << code;
  }
  // Beyond 16 bits nothing maps.
  EXPECT_EQ(wz_unicode_sort(0x10041), 0x10041u);
  // An index cut to 16 bits would find 0x0041 here and return 0x0061.
  EXPECT_EQ(wz_unicode_lower(0x10041), 0x10041u);
}

// The expected values are literals, so they also catch a mistake in how the test above reads the
// database or derives its weights.
TEST(UniPlane, TellingRows) {
  struct {
    uint32_t code, upper, lower, sort;
  } rows[] = {
      {0x0061, 0x0041, 0x0061, 0x0041}, {0x0041, 0x0041, 0x0061, 0x0041},
      {0x00C0, 0x00C0, 0x00E0, 0x0041}, {0x00C5, 0x00C5, 0x00E5, 0x0041},
      {0x00E0, 0x00C0, 0x00E0, 0x0041}, {0x00DF, 0x00DF, 0x00DF, 0x00DF},
      {0x00FF, 0x0178, 0x00FF, 0x0059}, {0x0178, 0x0178, 0x00FF, 0x0059},
      {0x0130, 0x0130, 0x0069, 0x0049}, {0x0131, 0x0049, 0x0131, 0x0049},
      {0x0149, 0x0149, 0x0149, 0x0149}, {0x017F, 0x0053, 0x017F, 0x0053},
      {0x01C5, 0x01C4, 0x01C6, 0x01C4}, {0x01F0, 0x01F0, 0x01F0, 0x004A},
      {0x0220, 0x0220, 0x0220, 0x0220}, {0x0385, 0x0385, 0x0385, 0x0385},
      {0x03C2, 0x03A3, 0x03C2, 0x03A3}, {0x03F4, 0x03F4, 0x03F4, 0x03F4},
      {0x0418, 0x0418, 0x0438, 0x0418}, {0x0419, 0x0419, 0x0439, 0x0419},
      {0x0439, 0x0419, 0x0439, 0x0419}, {0x0500, 0x0500, 0x0500, 0x0500},
      {0x050F, 0x050F, 0x050F, 0x050F}, {0x1E9B, 0x1E60, 0x1E9B, 0x0053},
      {0x1F80, 0x1F88, 0x1F80, 0x0391}, {0x2126, 0x2126, 0x03C9, 0x2126},
      {0x212A, 0x212A, 0x006B, 0x212A}, {0x212B, 0x212B, 0x00E5, 0x212B},
      {0x219A, 0x219A, 0x219A, 0x219A}, {0xFF41, 0xFF21, 0xFF41, 0xFF21},
      {0x3042, 0x3042, 0x3042, 0x3042},  // no page: itself
  };
  for (const auto& r : rows) {
    // The trace prints the code in decimal: 0x0061 shows as 97.
    SCOPED_TRACE(std::to_string(r.code));
    EXPECT_EQ(wz_unicode_upper(r.code), r.upper);
    EXPECT_EQ(wz_unicode_lower(r.code), r.lower);
    EXPECT_EQ(wz_unicode_sort(r.code), r.sort);
  }
}

}  // namespace
