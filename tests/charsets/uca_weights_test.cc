// The weights of the untailored Unicode collations, code by code: every
// code 0-0xFFFF through both scanners against this test's own reading of
// the committed allkeys table, the rows the tables are known by, and once
// a second opinion from perl's core Unicode::Collate reading the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "charsets/wz_uca.h"
#include "tests/charsets/text_oracle.h"
#include "tests/support/test_support.h"

namespace {

using Weights = std::vector<int>;

using wz_text_oracle::allkeys_path;

// code -> non-zero primaries, for the lines that map one code of the basic
// plane.  Each collation element is "[" then "." or "*" then four
// hexadecimal digits of the primary weight.
std::map<uint32_t, Weights> read_allkeys() {
  std::ifstream in(allkeys_path());
  EXPECT_TRUE(in.good()) << allkeys_path();
  std::map<uint32_t, Weights> table;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    const size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    std::istringstream codes(line.substr(0, semicolon));
    std::vector<uint32_t> cps;
    for (std::string c; codes >> c;) cps.push_back(std::stoul(c, nullptr, 16));
    if (cps.size() != 1 || cps[0] > 0xFFFF) continue;
    Weights w;
    const size_t comment = line.find('#');
    for (size_t at = line.find('[', semicolon); at != std::string::npos && at < comment;
         at = line.find('[', at + 1)) {
      const int primary = std::stoi(line.substr(at + 2, 4), nullptr, 16);
      if (primary != 0) w.push_back(primary);
    }
    table[cps[0]] = w;
  }
  return table;
}

// What the collations must give for every code: the listed primaries, the
// implicit pair for a code the table does not list, cut to 8 weights.
std::vector<Weights> expected_weights() {
  const std::map<uint32_t, Weights> listed = read_allkeys();
  std::vector<Weights> out(0x10000);
  for (uint32_t code = 0; code <= 0xFFFF; code++) {
    auto it = listed.find(code);
    Weights w;
    if (it != listed.end()) {
      w = it->second;
    } else {
      const int base = code >= 0x3400 && code <= 0x4DB5   ? 0xFB80
                       : code >= 0x4E00 && code <= 0x9FA5 ? 0xFB40
                                                          : 0xFBC0;
      w = {base + static_cast<int>(code >> 15), static_cast<int>((code & 0x7FFF) | 0x8000)};
    }
    if (w.size() > 8) w.resize(8);
    out[code] = w;
  }
  return out;
}

// The weights a scanner gives for one text.
Weights scan(const uca_scanner_handler& handler, const charset_descriptor* cs,
             const std::string& text) {
  uca_scanner s;
  handler.init(&s, cs, reinterpret_cast<const uchar*>(text.data()),
               static_cast<uint32_t>(text.size()));
  Weights w;
  for (int x; (x = handler.next(&s)) != -1;) w.push_back(x);
  return w;
}

std::string encoded(const charset_descriptor* cs, uint32_t code) {
  uchar buf[4];
  const int n = cs->cset->wc_mb(cs, code, buf, buf + sizeof(buf));
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0);
}

std::string hex_list(const Weights& w) {
  std::string out;
  char buf[8];
  for (int x : w) {
    snprintf(buf, sizeof(buf), "%s%04X", out.empty() ? "" : " ", x);
    out += buf;
  }
  return out;
}

class UcaWeights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { expected_ = new std::vector<Weights>(expected_weights()); }
  static void TearDownTestSuite() { delete expected_; }
  static std::vector<Weights>* expected_;
  const charset_descriptor* ucs2_ = get_charset_by_name("ucs2_unicode_ci", 0);
  const charset_descriptor* utf8_ = get_charset_by_name("utf8_unicode_ci", 0);
};
std::vector<Weights>* UcaWeights::expected_ = nullptr;

TEST_F(UcaWeights, EveryCodeThroughBothScannersMatchesTheTable) {
  ASSERT_NE(ucs2_, nullptr);
  ASSERT_NE(utf8_, nullptr);
  int mismatches = 0;
  for (uint32_t code = 0; code <= 0xFFFF && mismatches < 10; code++) {
    const Weights& want = (*expected_)[code];
    const Weights by_ucs2 = scan(wz_ucs2_uca_scanner_handler, ucs2_, encoded(ucs2_, code));
    const Weights by_utf8 = scan(wz_any_uca_scanner_handler, utf8_, encoded(utf8_, code));
    if (by_ucs2 != want || by_utf8 != want) {
      mismatches++;
      ADD_FAILURE() << std::hex << "U+" << code << ": table " << hex_list(want) << ", ucs2 "
                    << hex_list(by_ucs2) << ", utf8 " << hex_list(by_utf8);
    }
  }
}

TEST_F(UcaWeights, PageCountsAreTheLongestStringPlusOne) {
  for (uint32_t page = 0; page < 256; page++) {
    SCOPED_TRACE(testing::Message() << "page " << page);
    if (uca_weight[page] == nullptr) {
      EXPECT_EQ(uca_length[page], 0);
      continue;
    }
    size_t longest = 0;
    for (uint32_t low = 0; low < 256; low++)
      longest = std::max(longest, (*expected_)[page << 8 | low].size());
    EXPECT_EQ(uca_length[page], longest + 1);
  }
}

TEST_F(UcaWeights, TellingRows) {
  const struct {
    uint32_t code;
    Weights weights;
  } rows[] = {
      {0x0000, {}},
      {0x0009, {0x0201}},
      {0x0020, {0x0209}},
      {'-', {0x0221}},
      {'0', {0x0E29}},
      {'A', {0x0E33}},
      {'a', {0x0E33}},
      {0x00C4, {0x0E33}},
      {0x00C6, {0x0E38}},
      {'B', {0x0E4A}},
      {'C', {0x0E60}},
      {'F', {0x0EB9}},
      {'H', {0x0EE1}},
      {'I', {0x0EFB}},
      {0x0131, {0x0EFF}},
      {'S', {0x0FEA}},
      {'Z', {0x106A}},
      {0x00DF, {0x0FEA, 0x0FEA}},
      {0xFB00, {0x0EB9, 0x0EB9}},
      {0x3400, {0xFB80, 0xB400}},
      {0x4D00, {0xFB80, 0xCD00}},
      {0x4E00, {0xFB40, 0xCE00}},
      {0xAC00, {0xFBC1, 0xAC00}},  // Hangul is not decomposed
      {0xF900, {0xFB41, 0x8C48}},
      {0xFE70, {}},
      {0xFDFA, {0x1387, 0x13AB, 0x13C7, 0x0209, 0x1350, 0x13AB, 0x13AB, 0x13B7}},  // cut at 8
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(scan(wz_ucs2_uca_scanner_handler, ucs2_, encoded(ucs2_, r.code)), r.weights);
    EXPECT_EQ(scan(wz_any_uca_scanner_handler, utf8_, encoded(utf8_, r.code)), r.weights);
  }
}

// perl's Unicode::Collate at the primary level, for the version of the
// collation algorithm that goes with this table (9), without shifting of
// variable elements and without normalization, reading the same allkeys
// file.  It decomposes Hangul syllables, treats noncharacters and
// surrogates as ignorable and keeps all 18 weights of U+FDFA; those codes
// are left to the test above.
constexpr char kPerlLevelOne[] = R"(
use strict; use warnings; no warnings 'utf8';
use Unicode::Collate;
my $c = Unicode::Collate->new(table => 'allkeys-4.0.0.txt', UCA_Version => 9, level => 1,
  variable => 'non-ignorable', normalization => undef);
for my $cp (0 .. 0xFFFF) {
  my @p;
  for (unpack('n*', $c->getSortKey(chr($cp)))) { last if $_ == 0; push @p, $_; }
  print join(' ', $cp, @p), "\n";
}
)";

bool left_to_the_table(uint32_t code) {
  return (code >= 0xAC00 && code <= 0xD7A3) ||  // Hangul syllables
         (code >= 0xD800 && code <= 0xDFFF) ||  // surrogates
         (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE ||  // noncharacters
         code == 0xFDFA;
}

TEST_F(UcaWeights, AgreeWithPerlsCollator) {
  wz_test::TempDir dir;
  // The module finds its table under Unicode/Collate/ of its search path.
  const std::string tables = dir.path() + "/lib/Unicode/Collate";
  int status = -1;
  wz_test::run_command("mkdir -p '" + tables + "' && ln -s '" + allkeys_path() + "' '" + tables +
                           "/allkeys-4.0.0.txt'",
                       &status);
  ASSERT_EQ(status, 0);
  wz_test::write_file(dir.file("level1.pl"), kPerlLevelOne);
  const std::string out = wz_test::run_command(
      "perl -I '" + dir.path() + "/lib' '" + dir.file("level1.pl") + "'", &status);
  ASSERT_EQ(status, 0) << out.substr(0, 500);
  std::istringstream lines(out);
  uint32_t checked = 0, compared = 0;
  int mismatches = 0;
  for (std::string line; std::getline(lines, line) && mismatches < 10;) {
    std::istringstream fields(line);
    uint32_t code;
    fields >> code;
    Weights perl;
    for (int w; fields >> w;) perl.push_back(w);
    checked++;
    if (left_to_the_table(code)) continue;
    compared++;
    const Weights ours = scan(wz_ucs2_uca_scanner_handler, ucs2_, encoded(ucs2_, code));
    if (ours != perl) {
      mismatches++;
      ADD_FAILURE() << std::hex << "U+" << code << ": ours " << hex_list(ours) << ", perl "
                    << hex_list(perl);
    }
  }
  EXPECT_EQ(checked, 0x10000u);
  // All but 11172 syllables, 2048 surrogates, 34 noncharacters and U+FDFA.
  EXPECT_EQ(compared, 0x10000u - 11172 - 2048 - 34 - 1);
}

}  // namespace
