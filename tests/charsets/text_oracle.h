// Helpers of the multi-byte and Unicode set tests: hexadecimal dumps,
// encoding code lists through a set, the comparison, key and wildcard
// calls, and Python run as an oracle on a file of cases, among them a
// wildcard matcher over regular expressions and a reader of allkeys.
//
// Built by: header only.  Used by: tests/charsets/ctype_mb_test.cc,
// tests/charsets/utf8_ucs2_test.cc, tests/charsets/unicode_order_test.cc,
// tests/charsets/unicode_wildcmp_test.cc, tests/charsets/uca_order_test.cc,
// tests/charsets/uca_tailoring_test.cc, tests/charsets/uca_weights_test.cc,
// and through tests/charsets/collation_checks.h by
// tests/charsets/czech_test.cc, tests/charsets/thai_test.cc,
// tests/charsets/czech_thai_model_test.cc.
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

inline const uchar* u(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
inline uint32_t len(const std::string& s) { return static_cast<uint32_t>(s.size()); }
inline int sign(int v) { return (v > 0) - (v < 0); }

inline int strnncoll(const charset_descriptor* cs, const std::string& a, const std::string& b,
                     bool prefix = false) {
  return cs->coll->strnncoll(cs, u(a), len(a), u(b), len(b), prefix);
}
inline int strnncollsp(const charset_descriptor* cs, const std::string& a,
                       const std::string& b) {
  return cs->coll->strnncollsp(cs, u(a), len(a), u(b), len(b));
}
// The key of src in dst_length bytes (the call must fill them all).
inline std::string strnxfrm(const charset_descriptor* cs, const std::string& src,
                            uint32_t dst_length) {
  std::string dst(dst_length, '#');
  EXPECT_EQ(cs->coll->strnxfrm(cs, reinterpret_cast<uchar*>(dst.data()), dst_length, u(src),
                               len(src)),
            dst_length);
  return dst;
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

// The committed table of the Unicode collations' weights.
inline std::string allkeys_path() {
  return wz_test::source_dir() + "/tools/data/unicode/allkeys-4.0.0.txt";
}

// Python that reads allkeys on its own, for the scripts of the Unicode
// collation tests: `listed` maps each code of the basic plane that a line
// of its own names to its non-zero primary weights, cut to 8; own(c) is a
// code's weight string, its implicit pair when it is not listed.  The
// table's path is the first line of the cases file; `lines` holds them all.
inline constexpr char kAllkeysPython[] = R"(
import sys
lines = open(sys.argv[1], encoding='latin-1').read().split('\n')
listed = {}
for line in open(lines[0]):
    if not line.strip() or line[0] in '#@':
        continue
    head, _, rest = line.partition(';')
    codes = head.split()
    if len(codes) != 1 or int(codes[0], 16) > 0xFFFF:
        continue
    elements = rest.split('#')[0].replace(']', '').split('[')[1:]
    listed[int(codes[0], 16)] = [w for w in (int(e[1:5], 16) for e in elements) if w][:8]
def own(c):
    if c in listed:
        return list(listed[c])
    base = 0xFB80 if 0x3400 <= c <= 0x4DB5 else 0xFB40 if 0x4E00 <= c <= 0x9FA5 else 0xFBC0
    return [base + (c >> 15), (c & 0x7FFF) | 0x8000]
)";

}  // namespace wz_text_oracle
