// iconv as the oracle of a single-byte character set's Unicode map: the
// code it decodes each byte to, and the byte it encodes each 16-bit code to.
//
// Built by: header only.  Used by: tests/charsets/latin1_map_test.cc,
// tests/charsets/czech_thai_maps_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace wz_iconv_oracle {

// A byte or code iconv does not convert.
inline constexpr int kNone = -1;

// Runs iconv -c (leaving out what it cannot convert) over the input and
// returns its output.
inline std::string iconv(const std::string& input, const char* from, const char* to) {
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("in"), input);
  return wz_test::run_command(std::string("iconv -c -f ") + from + " -t " + to + " " +
                              dir.file("in") + " 2>/dev/null");
}

inline uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The code of every byte of the named set, kNone where iconv does not
// decode it.  Each byte goes in followed by a NUL byte: a byte iconv
// decodes gives its code and a 0, one it does not only the 0.
inline std::array<int, 256> decode_bytes(const char* name) {
  std::string input;
  for (int b = 0; b < 256; b++) {
    input += static_cast<char>(b);
    input += '\0';
  }
  const std::string out = iconv(input, name, "UTF-32BE");
  std::array<int, 256> codes;
  codes.fill(kNone);
  size_t at = 0;
  for (uint32_t b = 0; b < 256; b++) {
    if (at + 4 > out.size()) {
      ADD_FAILURE() << "iconv output ends at byte " << b;
      return codes;
    }
    const uint32_t code = be32(out, at);
    at += 4;
    const bool decoded = b == 0 || code != 0;
    if (decoded) at += 4;  // the separator
    codes[b] = decoded ? static_cast<int>(code) : kNone;
  }
  EXPECT_EQ(at, out.size());
  return codes;
}

// The byte of every code 0..0xFFFF in the named set, kNone where iconv
// does not encode it.  Each code goes in followed by U+0000: a code iconv
// encodes gives its byte and a 0, any other only the 0.
inline std::vector<int> encode_codes(const char* name) {
  std::string input;
  for (uint32_t c = 0; c < 0x10000; c++) {
    const char unit[8] = {0, 0, static_cast<char>(c >> 8), static_cast<char>(c & 0xFF),
                          0, 0, 0, 0};
    input.append(unit, 8);
  }
  const std::string out = iconv(input, "UTF-32BE", name);
  std::vector<int> bytes(0x10000, kNone);
  size_t at = 0;
  for (uint32_t c = 0; c < 0x10000; c++) {
    if (at >= out.size()) {
      ADD_FAILURE() << "iconv output ends at code " << c;
      return bytes;
    }
    const unsigned char byte = static_cast<unsigned char>(out[at++]);
    const bool encoded = c == 0 || byte != 0;
    if (encoded) at++;  // the separator
    bytes[c] = encoded ? byte : kNone;
  }
  EXPECT_EQ(at, out.size());
  return bytes;
}

}  // namespace wz_iconv_oracle
