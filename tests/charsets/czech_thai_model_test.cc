// The Czech value streams and the Thai sortable form against a Python model
// (tests/charsets/czech_thai_model.py) on random texts: the whole stream or
// form, a key of random length, and the signs of both comparisons.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "charsets/czech_tables.h"
#include "charsets/wz_charset.h"
#include "tests/charsets/collation_checks.h"
#include "tests/support/test_support.h"

namespace {

using collation_checks::len;
using collation_checks::sign;
using collation_checks::u;

// The model's form of bytes: hex digits, or "-" for none.
std::string hex_of(const std::string& s) { return s.empty() ? "-" : wz_text_oracle::hex(s); }
std::string hex_of(const uchar* data, size_t length) {
  return hex_of(std::string(reinterpret_cast<const char*>(data), length));
}

// The "-" keeps an empty text visible in a line of cases.txt: the fields are read with >>, which
// skips white space, so an empty field would shift all those after it.
std::string unhex(const std::string& hex) { return hex == "-" ? "" : wz_test::unhex(hex); }

const charset_descriptor* collation(const std::string& name) {
  if (name == "latin2") return &wz_charset_latin2_czech_ci;
  if (name == "cp1250") return &wz_charset_cp1250_czech_ci;
  if (name == "tis620") return &wz_charset_tis620_thai_ci;
  return nullptr;
}

// The model works from files in a temporary directory. The test writes the compiled tables there,
// runs the script, then replays each line of cases.txt through the collation it names.
TEST(CzechThaiModel, StreamsKeysAndComparisonsMatchThePythonModel) {
  wz_test::TempDir dir;
  std::string tables;
  for (int pass = 0; pass < 4; pass++)
    tables += "cz" + std::to_string(pass) + " " + hex_of(CZ_SORT_TABLE[pass], 256) + "\n";
  tables += "w1 " + hex_of(sort_order_win1250ch1, 256) + "\n";
  tables += "w2 " + hex_of(sort_order_win1250ch2, 256) + "\n";
  wz_test::write_file(dir.file("tables.txt"), tables);

  const int kCases = 1500;
  int status = -1;
  wz_test::run_command("python3 " + wz_test::source_dir() +
                           "/tests/charsets/czech_thai_model.py 2025 " + std::to_string(kCases) +
                           " " + dir.path(),
                       &status);
  ASSERT_EQ(status, 0);
  std::istringstream in(wz_test::read_file(dir.file("cases.txt")));
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, a_hex, b_hex, key_hex, whole_hex;
    uint32_t dst_length;
    int coll, prefix, collsp;
    // One case per line: collation, texts a and b, key length, key, whole stream or form, then the
    // signs of strnncoll without and with the prefix flag and of strnncollsp.
    ASSERT_TRUE(static_cast<bool>(fields >> name >> a_hex >> b_hex >> dst_length >> key_hex >>
                                  whole_hex >> coll >> prefix >> collsp))
        << line;
    const charset_descriptor* cs = collation(name);
    ASSERT_NE(cs, nullptr) << line;
    const std::string a = unhex(a_hex), b = unhex(b_hex);
    SCOPED_TRACE(name + " " + a_hex + " / " + b_hex);

    // Eight guard bytes follow the key, so a write past dst_length shows up as a changed '#'.
    std::string key(dst_length + 8, '#');
    cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(key.data()), dst_length, u(a), len(a));
    EXPECT_EQ(key.substr(dst_length), "########");
    EXPECT_EQ(hex_of(key.substr(0, dst_length)), key_hex) << "key of " << dst_length;

    std::string whole;
    // thai2sortable rewrites its buffer in place, so it gets a copy; the comparisons below still
    // need a as it was.
    if (cs == &wz_charset_tis620_thai_ci) {
      whole = a;
      thai2sortable(reinterpret_cast<uchar*>(whole.data()), whole.size());
    } else {
      const uint32_t room = 4 * len(a) + 4;
      whole.assign(room, '#');
      cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(whole.data()), room, u(a), len(a));
      // Cuts the '#' fill or padding after the stream's first NUL and keeps that NUL. Without a
      // NUL, find gives npos, npos + 1 wraps to 0, and the text becomes empty.
      whole.resize(whole.find('\0') + 1);
    }
    EXPECT_EQ(hex_of(whole), whole_hex);

    EXPECT_EQ(sign(cs->coll->strnncoll(cs, u(a), len(a), u(b), len(b), false)), coll);
    EXPECT_EQ(sign(cs->coll->strnncoll(cs, u(a), len(a), u(b), len(b), true)), prefix);
    EXPECT_EQ(sign(cs->coll->strnncollsp(cs, u(a), len(a), u(b), len(b))), collsp);
    checked++;
  }
  // Guards against a short or empty cases.txt, which the loop alone would accept: three collations
  // give 4500 lines.
  EXPECT_EQ(checked, 3 * kCases);
}

}  // namespace
