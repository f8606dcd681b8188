// latin1's Unicode conversions against iconv's CP1252, and the generated map
// against its generator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charsets/cp1252_map.h"
#include "charsets/wz_charset.h"
#include "tests/support/test_support.h"

namespace {

const charset_descriptor* const latin1 = &wz_charset_latin1;

// Runs iconv -c over the input file (omitting what it cannot convert) and
// returns its output.
std::string iconv(const wz_test::TempDir& dir, const std::string& input, const char* from,
                  const char* to) {
  wz_test::write_file(dir.file("in"), input);
  return wz_test::run_command(std::string("iconv -c -f ") + from + " -t " + to + " " +
                              dir.file("in") + " 2>/dev/null");
}

uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uchar>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uchar>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uchar>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uchar>(s[at + 3]));
}

// Every byte, each followed by a NUL byte, through iconv: a convertible
// byte gives its code and a 0, an undefined one only the 0.
TEST(Latin1Map, DecodesEveryByteAsIconvDoes) {
  wz_test::TempDir dir;
  std::string input;
  for (int b = 0; b < 256; b++) {
    input += static_cast<char>(b);
    input += '\0';
  }
  const std::string out = iconv(dir, input, "CP1252", "UTF-32BE");
  ASSERT_EQ(out.size() % 4, 0u);
  size_t at = 0;
  for (uint32_t b = 0; b < 256; b++) {
    SCOPED_TRACE("byte " + std::to_string(b));
    ASSERT_LT(at, out.size());
    uint32_t expected = be32(out, at);
    at += 4;
    const bool defined = b == 0 || expected != 0;
    if (defined) at += 4;  // the separator
    if (b == 0) expected = 0;

    const uchar byte = static_cast<uchar>(b);
    wz_wc_t code = 0xDEAD;
    EXPECT_EQ(latin1->cset->mb_wc(latin1, &code, &byte, &byte + 1), defined ? 1 : 0);
    EXPECT_EQ(code, defined ? expected : 0);
    EXPECT_EQ(latin1_cs_to_uni[b], defined ? expected : 0);
  }
  EXPECT_EQ(at, out.size());
}

// Every 16-bit code, each followed by U+0000, through iconv: a
// representable code gives its byte and a 0, any other only the 0.
TEST(Latin1Map, EncodesEveryCodeAsIconvDoes) {
  wz_test::TempDir dir;
  std::string input;
  for (uint32_t c = 0; c <= 0xFFFF; c++) {
    const char unit[8] = {0, 0, static_cast<char>(c >> 8), static_cast<char>(c & 0xFF),
                          0, 0, 0, 0};
    input.append(unit, 8);
  }
  const std::string out = iconv(dir, input, "UTF-32BE", "CP1252");
  size_t at = 0;
  int representable = 0;
  for (uint32_t c = 0; c <= 0xFFFF; c++) {
    ASSERT_LT(at, out.size()) << "code " << c;
    uchar expected = static_cast<uchar>(out[at++]);
    const bool defined = c == 0 || expected != 0;
    if (defined) at++;  // the separator
    if (c == 0) expected = 0;
    uchar byte = 0xEE;
    const int written = latin1->cset->wc_mb(latin1, c, &byte, &byte + 1);
    if (written != (defined ? 1 : 0) || (defined && byte != expected))
      ADD_FAILURE() << "code " << c << ": wrote " << written << " byte " << int(byte);
    representable += defined;
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(representable, 256 - 5);
}

TEST(Latin1Map, EdgeConversions) {
  uchar byte = 0xEE;
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 0x20AC, &byte, &byte + 1), 1);
  EXPECT_EQ(byte, 0x80);
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 0x0081, &byte, &byte + 1), 0);
  EXPECT_EQ(byte, 0);
  // Beyond 16 bits nothing is representable (its low bits name 'A').
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 0x10041, &byte, &byte + 1), 0);
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 'A', &byte, &byte), -1);
  const uchar hole = 0x81;
  wz_wc_t code;
  EXPECT_EQ(latin1->cset->mb_wc(latin1, &code, &hole, &hole + 1), 0);
  EXPECT_EQ(latin1->cset->mb_wc(latin1, &code, &hole, &hole), -1);
}

TEST(Latin1Map, GeneratedFileMatchesItsGenerator) {
  const std::string root = wz_test::source_dir();
  int status = -1;
  const std::string generated =
      wz_test::run_command("python3 " + root + "/tools/gen_cp1252_tables.py", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(generated, wz_test::read_file(root + "/charsets/cp1252_map.cc"));
}

}  // namespace
