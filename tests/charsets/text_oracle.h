// Helpers of the multi-byte and Unicode set tests: hexadecimal dumps,
// encoding code lists through a set, the wildcard matcher, and Python run as an oracle on a file
// of cases, among them a wildcard matcher over regular expressions.
//
// Built by: header only.  Used by: tests/charsets/ctype_mb_test.cc,
// tests/charsets/utf8_ucs2_test.cc, tests/charsets/unicode_order_test.cc,
// tests/charsets/unicode_wildcmp_test.cc, and through
// tests/charsets/collation_checks.h by tests/charsets/czech_test.cc,
// tests/charsets/thai_test.cc, tests/charsets/czech_thai_model_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "tests/support/test_support.h"

namespace wz_text_oracle {

// "C3A9" for the bytes C3 A9.
inline std::string hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The codes written one by one through the set's wc_mb (a code it cannot
// write is left out).
inline std::string encode(const charset_descriptor* cs, const std::vector<uint32_t>& codes) {
  std::string out;
  for (uint32_t c : codes) {
    uchar buf[4];
    const int n = cs->cset->wc_mb(cs, c, buf, buf + 4);
    out.append(reinterpret_cast<char*>(buf), n > 0 ? n : 0);
  }
  return out;
}

// The collation's wildcard matcher with escape \, one-character wildcard _
// and many-character wildcard %.
inline int wildcmp(const charset_descriptor* cs, const std::string& text,
                   const std::string& pattern) {
  return cs->coll->wildcmp(cs, text.data(), text.data() + text.size(), pattern.data(),
                           pattern.data() + pattern.size(), '\\', '_', '%');
}

// Runs a Python script with the path of a file holding `input` as its
// argument; returns what it prints.  The script's exit status must be 0.
inline std::string run_python(const char* script, const std::string& input) {
  wz_test::TempDir dir;
  wz_test::write_file(dir.file("cases"), input);
  wz_test::write_file(dir.file("oracle.py"), script);
  int status = -1;
  std::string out =
      wz_test::run_command("python3 " + dir.file("oracle.py") + " " + dir.file("cases"), &status);
  EXPECT_EQ(status, 0);
  return out;
}

// Python decides whether a pattern matches the whole text.  One case a
// line: the text's characters as decimal numbers after "t", then a space
// and the pattern's tokens after "p" (M any run, O any character, L<n> the
// literal character n, X nothing can match), each followed by a comma.
inline constexpr char kWildcardOracle[] = R"(
import re, sys
for line in open(sys.argv[1]):
    t, p = line.split(' ')
    text = ''.join(chr(int(x)) for x in t[1:].split(',') if x)
    rx = ''
    for tok in p.strip()[1:].split(','):
        if tok == 'M': rx += '.*'
        elif tok == 'O': rx += '.'
        elif tok == 'X': rx += '(?!)'
        elif tok: rx += re.escape(chr(int(tok[1:])))
    print(1 if re.fullmatch(rx, text, re.DOTALL) else 0)
)";

// Python's answers (1 match, 0 not) to the lines of cases.
inline std::vector<int> wildcard_oracle(const std::string& cases) {
  std::istringstream out(run_python(kWildcardOracle, cases));
  std::vector<int> answers;
  for (int a; out >> a;) answers.push_back(a);
  return answers;
}

}  // namespace wz_text_oracle
