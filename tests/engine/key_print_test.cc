// The key printer against an independent printer in Python
// (key_print_oracle.py: struct to decode, % to format), over every segment
// type, packed and plain text, counts beyond their segment, and seeded
// random numbers.
#include "engine/key_print.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "tests/support/test_support.h"

namespace {

struct Seg {
  uint8_t type;
  uint8_t flag;
  uint16_t length;
};

struct KeyCase {
  std::vector<Seg> segs;
  std::string key;  // the expanded key's bytes
};

// What the printer writes for one key.
std::string print_key(const KeyCase& c) {
  std::vector<isam_keyseg> segs;
  for (const Seg& s : c.segs) segs.push_back({s.type, s.flag, 0, s.length});
  segs.push_back({ISAM_KT_END, 0, 0, 4});
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  _nisam_print_key(stream, segs.data(), reinterpret_cast<const uchar*>(c.key.data()));
  fclose(stream);
  std::string out(text, size);
  free(text);
  return out;
}

// What the oracle prints for each key, in order.
std::string oracle_lines(const std::vector<KeyCase>& cases) {
  wz_test::TempDir dir;
  std::string input;
  for (const KeyCase& c : cases) {
    std::string segs;
    for (const Seg& s : c.segs) {
      if (!segs.empty()) segs += ",";
      segs += std::to_string(s.type) + ":" + std::to_string(s.flag) + ":" +
              std::to_string(s.length);
    }
    input += segs + " " + wz_test::hex(c.key) + "\n";
  }
  wz_test::write_file(dir.file("keys"), input);
  int status = -1;
  std::string out = wz_test::run_command(
      "python3 '" + wz_test::source_dir() + "/tests/engine/key_print_oracle.py' < '" +
          dir.file("keys") + "'",
      &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

std::string bytes(const char* text) { return text; }
std::string le(uint64_t v, size_t width) { return wz_test::le_bytes(v, width); }

TEST(KeyPrintTest, EverySegmentTypeMatchesTheOracle) {
  std::vector<KeyCase> cases = {
      // Text: fixed, space-packed, a count beyond its segment, a NUL inside.
      {{{ISAM_KT_TEXT, 0, 6}}, bytes("abc   ")},
      {{{ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 8}}, "\x03" + bytes("abc")},
      {{{ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 4}, {ISAM_KT_UINT16, 0, 2}},
       "\xC8" + bytes("wxyz") + le(513, 2)},
      {{{ISAM_KT_TEXT, 0, 5}}, std::string("ab\0cd", 5)},
      {{{ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 6}, {ISAM_KT_TEXT, 0, 2}}, std::string(1, '\0') + "zz"},
      // Numeric text, plain and space-packed.
      {{{ISAM_KT_NUM_TEXT, 0, 5}}, bytes("  -42")},
      {{{ISAM_KT_NUM_TEXT, ISAM_SEG_SPACE_PACKED, 5}}, "\x03" + bytes("-42")},
      // Binary: one byte is a number, longer ones text, packed ones too.
      {{{ISAM_KT_BINARY, 0, 1}}, "\xFF"},
      {{{ISAM_KT_BINARY, ISAM_SEG_SPACE_PACKED, 1}}, "\x01" + bytes("Q")},
      {{{ISAM_KT_BINARY, 0, 3}}, bytes("x\x7Fy")},
      // Numbers at their ends.
      {{{ISAM_KT_INT8, 0, 1}, {ISAM_KT_INT8, 0, 1}}, "\x80\x7F"},
      {{{ISAM_KT_INT16, 0, 2}, {ISAM_KT_UINT16, 0, 2}}, le(0x8000, 2) + le(0xFFFF, 2)},
      {{{ISAM_KT_INT24, 0, 3}, {ISAM_KT_INT24, 0, 3}, {ISAM_KT_UINT24, 0, 3}},
       le(0x800000, 3) + le(0x7FFFFF, 3) + le(0xFFFFFF, 3)},
      {{{ISAM_KT_INT32, 0, 4}, {ISAM_KT_UINT32, 0, 4}}, le(0x80000000u, 4) + le(0xFFFFFFFFu, 4)},
      {{{ISAM_KT_INT64, 0, 8}, {ISAM_KT_UINT64, 0, 8}},
       le(0x8000000000000000ull, 8) + le(~0ull, 8)},
      {{{ISAM_KT_FLOAT, 0, 4}, {ISAM_KT_DOUBLE, 0, 8}}, le(0x3FC00000u, 4) + le(0xC0FE240000000000ull, 8)},
      // Types outside the list print nothing but keep their place.
      {{{15, 0, 2}, {ISAM_KT_UINT16, 0, 2}, {200, 0, 1}}, le(0xFFFF, 2) + le(7, 2) + "\x01"},
  };
  // Seeded random numbers of every numeric type, several segments a key.
  const std::vector<Seg> numeric = {
      {ISAM_KT_INT8, 0, 1},  {ISAM_KT_INT16, 0, 2},  {ISAM_KT_UINT16, 0, 2},
      {ISAM_KT_INT24, 0, 3}, {ISAM_KT_UINT24, 0, 3}, {ISAM_KT_INT32, 0, 4},
      {ISAM_KT_UINT32, 0, 4}, {ISAM_KT_INT64, 0, 8}, {ISAM_KT_UINT64, 0, 8},
      {ISAM_KT_FLOAT, 0, 4}, {ISAM_KT_DOUBLE, 0, 8}, {ISAM_KT_BINARY, 0, 1},
  };
  for (uint32_t seed = 1; seed <= 40; seed++) {
    KeyCase c;
    for (size_t i = 0; i < 3; i++) c.segs.push_back(numeric[(seed * 5 + i * 7) % numeric.size()]);
    for (const Seg& s : c.segs) {
      std::string value = wz_test::random_bytes(s.length, seed * 31 + s.type);
      // glibc prints a negative NaN as "-nan", Python as "nan": keep NaNs
      // (exponent all ones) positive.
      auto top = [&](size_t i) { return static_cast<uint8_t>(value[s.length - i]); };
      bool nan_exponent = (top(1) & 0x7F) == 0x7F &&
                          (s.type == ISAM_KT_FLOAT ? top(2) & 0x80 : (top(2) & 0xF0) == 0xF0);
      if ((s.type == ISAM_KT_FLOAT || s.type == ISAM_KT_DOUBLE) && nan_exponent)
        value.back() &= 0x7F;
      c.key += value;
    }
    cases.push_back(c);
  }

  std::string printed;
  for (const KeyCase& c : cases) printed += print_key(c);
  EXPECT_EQ(printed, oracle_lines(cases));
}

}  // namespace
