// The latin1 tables against Python's own idea of latin1 case and classes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "latin1/latin1_tables.h"
#include "tests/support/test_support.h"

namespace {

// Runs a Python expression over every byte 0..255 and returns the 256
// integer results.
std::vector<int> python_per_byte(const std::string& expr) {
  std::string cmd = "python3 -c \"import sys\nfor c in range(256):\n  ch = bytes([c]).decode('latin-1')\n  print(int(" +
                    expr + "))\"";
  int status = 0;
  std::istringstream out(wz_test::run_command(cmd, &status));
  EXPECT_EQ(status, 0);
  std::vector<int> values;
  for (int v; out >> v;) values.push_back(v);
  EXPECT_EQ(values.size(), 256u);
  return values;
}

TEST(Latin1Tables, CaseTablesMatchPythonWithinLatin1) {
  // A mapping that leaves latin1 (0xDF -> "SS", 0xFF -> U+0178, 0xB5 ->
  // Greek Mu) keeps the byte.
  auto upper = python_per_byte(
      "(lambda u: ord(u) if len(u) == 1 and ord(u) < 256 else c)(ch.upper())");
  auto lower = python_per_byte(
      "(lambda u: ord(u) if len(u) == 1 and ord(u) < 256 else c)(ch.lower())");
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(to_upper_latin1[c], upper[c]) << "byte " << c;
    EXPECT_EQ(to_lower_latin1[c], lower[c]) << "byte " << c;
  }
}

TEST(Latin1Tables, ClassesDifferFromPythonOnlyWhereExpected) {
  struct ClassCase {
    const char* python;
    latin1_byte bit;
    std::set<int> differences;  // bytes where the table and Python disagree
  };
  const ClassCase cases[] = {
      // Python counts the four separators and NEL as white space.
      {"ch.isspace()", WZ_CTYPE_SPACE, {0x1C, 0x1D, 0x1E, 0x1F, 0x85}},
      {"ch.isdecimal()", WZ_CTYPE_DIGIT, {}},
      {"ch.isupper()", WZ_CTYPE_UPPER, {}},
      // Micro sign and the ordinal indicators are letters to Python.
      {"ch.islower()", WZ_CTYPE_LOWER, {0xAA, 0xB5, 0xBA}},
      {"ch in '0123456789abcdefABCDEF'", WZ_CTYPE_XDIGIT, {}},
      {"ch in ' \\xa0'", WZ_CTYPE_BLANK, {}},
  };
  for (const auto& k : cases) {
    auto expected = python_per_byte(k.python);
    std::set<int> found;
    for (int c = 0; c < 256; c++) {
      bool ours = ctype_latin1[c + 1] & k.bit;
      if (ours != static_cast<bool>(expected[c])) found.insert(c);
    }
    EXPECT_EQ(found, k.differences) << k.python;
  }
}

TEST(Latin1Tables, FixedEntries) {
  EXPECT_EQ(ctype_latin1[0], 0);  // the end-of-input slot
  EXPECT_EQ(ctype_latin1[0xA0 + 1], WZ_CTYPE_SPACE | WZ_CTYPE_BLANK);
  EXPECT_EQ(ctype_latin1[0x85 + 1], 0);
  EXPECT_EQ(ctype_latin1[0x09 + 1], WZ_CTYPE_CONTROL | WZ_CTYPE_SPACE);
  EXPECT_EQ(ctype_latin1[0xD7 + 1], WZ_CTYPE_PUNCT);
  EXPECT_EQ(to_upper_latin1[0xDF], 0xDF);
  EXPECT_EQ(to_upper_latin1[0xFF], 0xFF);
  EXPECT_EQ(to_upper_latin1[0xE0], 0xC0);
  EXPECT_EQ(to_upper_latin1[0xF7], 0xF7);
  EXPECT_EQ(to_lower_latin1[0xD7], 0xD7);
  EXPECT_TRUE(wz_latin1_isspace(0xA0));
  EXPECT_TRUE(wz_latin1_isdigit('7'));
  EXPECT_FALSE(wz_latin1_isdigit(0xB2));
}

TEST(Latin1Tables, SwedishSortOrder) {
  struct {
    latin1_byte byte, weight;
  } cases[] = {
      {0xC5, 0x5B}, {0xE5, 0x5B}, {0xC4, 0x5C}, {0xE4, 0x5C}, {0xC6, 0x5C}, {0xE6, 0x5C},
      {0xD6, 0x5D}, {0xF6, 0x5D}, {0xD8, 0xD8}, {0xF8, 0xD8}, {'a', 'A'},   {'z', 'Z'},
      {0xE9, 'E'},  {0xDF, 0xDF}, {0xFF, 0xFF}, {0xF7, 0xF7}, {0xBF, 0xBF}, {0x60, 0x60},
  };
  for (auto k : cases) EXPECT_EQ(sort_order_latin1[k.byte], k.weight) << int(k.byte);
  for (int c = 0; c < 0xC0; c++) {
    if (c < 'a' || c > 'z') {
      EXPECT_EQ(sort_order_latin1[c], c);
    }
  }
}

}  // namespace
