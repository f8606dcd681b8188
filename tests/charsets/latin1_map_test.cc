// latin1's Unicode conversions against iconv's CP1252, and the generated map
// against its generator.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "charsets/cp1252_map.h"
#include "charsets/wz_charset.h"
#include "tests/charsets/iconv_oracle.h"
#include "tests/support/test_support.h"

namespace {

const charset_descriptor* const latin1 = &wz_charset_latin1;

using wz_iconv_oracle::kNone;

// Every byte through iconv's CP1252.
TEST(Latin1Map, DecodesEveryByteAsIconvDoes) {
  // kNone keeps an undefined byte apart from byte 0, which does decode, to code 0.
  const std::array<int, 256> by_iconv = wz_iconv_oracle::decode_bytes("CP1252");
  for (uint32_t b = 0; b < 256; b++) {
    SCOPED_TRACE("byte " + std::to_string(b));
    const bool defined = by_iconv[b] != kNone;
    const uint32_t expected = defined ? static_cast<uint32_t>(by_iconv[b]) : 0;
    const uchar byte = static_cast<uchar>(b);
    // The odd starting value proves that mb_wc stores a code even when it returns 0: for an
    // undefined byte the code must become 0, as in latin1_cs_to_uni.
    wz_wc_t code = 0xDEAD;
    EXPECT_EQ(latin1->cset->mb_wc(latin1, &code, &byte, &byte + 1), defined ? 1 : 0);
    EXPECT_EQ(code, expected);
    EXPECT_EQ(latin1_cs_to_uni[b], expected);
  }
}

// Every 16-bit code through iconv's CP1252.
TEST(Latin1Map, EncodesEveryCodeAsIconvDoes) {
  const std::vector<int> by_iconv = wz_iconv_oracle::encode_codes("CP1252");
  int representable = 0;
  for (uint32_t c = 0; c <= 0xFFFF; c++) {
    const bool defined = by_iconv[c] != kNone;
    uchar byte = 0xEE;
    const int written = latin1->cset->wc_mb(latin1, c, &byte, &byte + 1);
    // Reports only mismatches, with the code in the message. The byte is compared only where iconv
    // has one, since a code without a byte returns 0.
    if (written != (defined ? 1 : 0) || (defined && byte != by_iconv[c]))
      ADD_FAILURE() << "code " << c << ": wrote " << written << " byte " << int(byte);
    representable += defined;
  }
  // CP1252 leaves five bytes undefined (81, 8D, 8F, 90 and 9D), and each of the other 251 has a
  // code of its own.
  EXPECT_EQ(representable, 256 - 5);
}

// Return values differ by cause: 1 is one byte converted, 0 is no mapping, and -1 is an empty
// buffer, where the end pointer equals the start.
TEST(Latin1Map, EdgeConversions) {
  uchar byte = 0xEE;
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 0x20AC, &byte, &byte + 1), 1);
  EXPECT_EQ(byte, 0x80);
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 0x0081, &byte, &byte + 1), 0);
  // The failed conversion has overwritten the 0x80 left by the euro sign.
  EXPECT_EQ(byte, 0);
  // Beyond 16 bits nothing is representable (its low bits name 'A').
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 0x10041, &byte, &byte + 1), 0);
  EXPECT_EQ(latin1->cset->wc_mb(latin1, 'A', &byte, &byte), -1);
  const uchar hole = 0x81;
  wz_wc_t code;
  EXPECT_EQ(latin1->cset->mb_wc(latin1, &code, &hole, &hole + 1), 0);
  EXPECT_EQ(latin1->cset->mb_wc(latin1, &code, &hole, &hole), -1);
}

// The comparison is byte for byte, so a change to the map has to be made in the generator and its
// output stored again as cp1252_map.cc.
TEST(Latin1Map, GeneratedFileMatchesItsGenerator) {
  const std::string root = wz_test::source_dir();
  int status = -1;
  const std::string generated =
      wz_test::run_command("python3 " + root + "/tools/gen_cp1252_tables.py", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(generated, wz_test::read_file(root + "/charsets/cp1252_map.cc"));
}

}  // namespace
