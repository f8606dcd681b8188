// Stored-integer helpers against Python's struct module: the same values
// packed by both must give the same bytes, and loads must give the values
// back, for every width the formats use.
#include "runtime/wz_byteorder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The helpers are usable in constant expressions (tables of file layouts).
constexpr uchar kLe4[] = {0x78, 0x56, 0x34, 0x12};
// kLe4 holds its lowest byte first, so the little-endian load of all four gives 0x12345678 and the
// three-byte load drops the final 0x12.
static_assert(wz_load_le4(kLe4) == 0x12345678U);
static_assert(wz_load_le(kLe4, 3) == 0x345678U);
static_assert(wz_load_be2(kLe4) == 0x7856U);
static_assert(wz_load_be3(kLe4) == 0x785634U);
static_assert(wz_load_be4(kLe4) == 0x78563412U);
// The sign bit of a three-byte value is bit 23. The third byte here is 0x34, whose top bit is
// clear, so the signed load equals the unsigned one.
static_assert(wz_load_sle3(kLe4) == 0x345678);

// The length goes along with the pointer because stored integers contain zero bytes, which must
// not end the text early.
std::string hex(const uchar* p, size_t n) {
  return wz_test::hex({reinterpret_cast<const char*>(p), n});
}

TEST(ByteOrder, StoresMatchPythonStructForEveryWidth) {
  // The fixed seed gives the same 200 random values on each run, so a mismatch can be repeated.
  std::mt19937_64 rng(20261216);
  // The chosen values sit on both sides of the sign bit and of the maximum of the 1-, 2-, 3- and
  // 4-byte widths, such as 0x7F, 0x80, 0xFF and 0x100 for one byte.
  std::vector<uint64_t> values = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                  0x10000, 0x7FFFFF, 0x800000, 0xFFFFFF, 0x1000000,
                                  0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, ~0ULL};
  for (int i = 0; i < 200; ++i) values.push_back(rng());

  // One line per value: the little-endian images of widths 1, 2, 3, 4, 8
  // and the big-endian 2- and 4-byte images, each of the value's low bytes.
  std::ostringstream ours;
  std::ostringstream script;
  script << "import struct\n"
            "for v in [";
  for (uint64_t v : values) {
    script << v << ",";
    uchar b[8];
    std::string line;
    // Each store starts at b[0] again and hex reads just the width stored, so bytes left by a
    // wider store never reach the line. For v = 0x100 the fields begin 00, 0001, 000100.
    wz_store_le1(b, static_cast<uint32_t>(v));
    line += hex(b, 1) + " ";
    wz_store_le2(b, static_cast<uint32_t>(v));
    line += hex(b, 2) + " ";
    wz_store_le3(b, static_cast<uint32_t>(v));
    line += hex(b, 3) + " ";
    wz_store_le4(b, static_cast<uint32_t>(v));
    line += hex(b, 4) + " ";
    wz_store_le8(b, v);
    line += hex(b, 8) + " ";
    wz_store_be2(b, static_cast<uint32_t>(v));
    line += hex(b, 2) + " ";
    wz_store_be4(b, static_cast<uint32_t>(v));
    // No blank follows the last field: Python's print puts blanks between its arguments only, and
    // the two outputs are compared as whole texts.
    line += hex(b, 4);
    ours << line << "\n";
  }
  // struct.pack refuses a value too large for its format, hence the masks. It has no three-byte
  // format either, so that image is the first three bytes of a masked four-byte one.
  script << "]:\n"
            "    print(struct.pack('<B', v & 0xFF).hex(), struct.pack('<H', v & 0xFFFF).hex(),\n"
            "          struct.pack('<I', v & 0xFFFFFF)[:3].hex(), struct.pack('<I', v & 0xFFFFFFFF).hex(),\n"
            "          struct.pack('<Q', v).hex(), struct.pack('>H', v & 0xFFFF).hex(),\n"
            "          struct.pack('>I', v & 0xFFFFFFFF).hex())\n";
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("oracle.py"), script.str());
  int status = -1;
  std::string theirs = wz_test::run_command("python3 " + dir.file("oracle.py"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ours.str(), theirs);
}

TEST(ByteOrder, LoadsGiveStoredValuesBackSignedAndUnsigned) {
  struct Case {
    std::array<uchar, 8> bytes;
    uint32_t le1, le2, le3, le4;
    int32_t sle2, sle3, sle4;
    uint64_t le8;
    uint32_t be2;
  };
  // The third row has the sign bit set at widths 2, 3 and 4. Its three-byte value 0x808000 is
  // 8421376, and less 2^24 that is -8355840.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF,
       -1, -1, -1, ~0ULL, 0xFFFF},
      {{0x00, 0x80, 0x80, 0x80, 0, 0, 0, 0x80}, 0, 0x8000, 0x808000, 0x80808000, -32768,
       -8355840, static_cast<int32_t>(0x80808000U), 0x8000000080808000ULL, 0x0080},
      {{0x02, 0x01, 0x00, 0x7F, 1, 2, 3, 4}, 2, 0x102, 0x102, 0x7F000102, 0x102, 0x102,
       0x7F000102, 0x040302017F000102ULL, 0x0201},
  };
  for (const Case& c : cases) {
    const uchar* p = c.bytes.data();
    EXPECT_EQ(wz_load_le1(p), c.le1);
    EXPECT_EQ(wz_load_le2(p), c.le2);
    EXPECT_EQ(wz_load_le3(p), c.le3);
    EXPECT_EQ(wz_load_le4(p), c.le4);
    EXPECT_EQ(wz_load_sle2(p), c.sle2);
    EXPECT_EQ(wz_load_sle3(p), c.sle3);
    EXPECT_EQ(wz_load_sle4(p), c.sle4);
    EXPECT_EQ(wz_load_le8(p), c.le8);
    EXPECT_EQ(wz_load_sle8(p), static_cast<int64_t>(c.le8));
    EXPECT_EQ(wz_load_be2(p), c.be2);
    // The bit streams' words: the same bytes the other way round.
    EXPECT_EQ(wz_load_be3(p), (c.le3 & 0xFF) << 16 | (c.le3 & 0xFF00) | c.le3 >> 16);
    // Swapping the four-byte little-endian value gives the big-endian one: in the last row
    // 0x7F000102 becomes 0x0201007F.
    EXPECT_EQ(wz_load_be4(p), __builtin_bswap32(c.le4));
    // The run-time width agrees with the fixed ones.
    EXPECT_EQ(wz_load_le(p, 1), c.le1);
    EXPECT_EQ(wz_load_le(p, 2), c.le2);
    EXPECT_EQ(wz_load_le(p, 3), c.le3);
    EXPECT_EQ(wz_load_le(p, 4), c.le4);
  }
}

TEST(ByteOrder, StoresTouchOnlyTheirWidth) {
  for (unsigned width = 1; width <= 4; ++width) {
    std::array<uchar, 6> buf;
    buf.fill(0xA5);
    // Storing from index 1 leaves a guard byte on both sides even at width 4, which fills buf[1]
    // to buf[4]. The filler 0xA5 differs from the stored bytes 1 to 4.
    wz_store_le(buf.data() + 1, width, 0x04030201U);
    EXPECT_EQ(buf[0], 0xA5);
    for (unsigned i = 0; i < width; ++i) EXPECT_EQ(buf[1 + i], i + 1) << "width " << width;
    for (unsigned i = 1 + width; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "width " << width;
    // Width 4 is a case of its own because shifting a 32-bit 1 by 32 is undefined. Width 2 masks
    // with 0xFFFF and expects 0x0201.
    EXPECT_EQ(wz_load_le(buf.data() + 1, width),
              width == 4 ? 0x04030201U : 0x04030201U & ((1U << (8 * width)) - 1));
  }
}

}  // namespace
