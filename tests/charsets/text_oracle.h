// Helpers of the multi-byte and Unicode set tests: hexadecimal dumps,
// encoding code lists through a set, the comparison, key and wildcard
// calls, the multi-byte wildcard algorithm read literally as a model, and
// Python run as an oracle on a file of cases, among them a wildcard matcher
// over regular expressions (with the lines that hand it the model's cases)
// and a reader of allkeys.
//
// Built by: header only.  Used by: tests/charsets/ctype_mb_test.cc,
// tests/charsets/utf8_ucs2_test.cc, tests/charsets/unicode_order_test.cc,
// tests/charsets/unicode_wildcmp_test.cc, tests/charsets/uca_order_test.cc,
// tests/charsets/uca_tailoring_test.cc, tests/charsets/uca_weights_test.cc,
// tests/charsets/cjk_conversion_test.cc, tests/charsets/cjk_collation_test.cc,
// tests/charsets/cjk_bytes_test.cc, and through
// tests/charsets/collation_checks.h by tests/charsets/czech_test.cc,
// tests/charsets/thai_test.cc, tests/charsets/czech_thai_model_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "charsets/wz_charset.h"
#include "tests/support/test_support.h"

namespace wz_text_oracle {

// "C3A9" for the bytes C3 A9.
inline std::string hex(const std::string& s) { return wz_test::hex(s, true); }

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

// The multi-byte wildcard algorithm read literally, one recursive call per
// many-character wildcard: the oracle for the exact result.
inline int model_wildcmp_mb(const charset_descriptor* cs, bool by_weight, const char* str,
                            const char* str_end, const char* wild, const char* wild_end) {
  auto at = [](const char* p) { return static_cast<uchar>(*p); };
  auto w = [&](const char* p) { return by_weight ? cs->sort_order[at(p)] : at(p); };
  auto mbl = [cs](const char* p, const char* e) { return cs->cset->ismbchar(cs, p, e); };
  int result = -1;
  while (wild != wild_end) {
    while (*wild != '%' && *wild != '_') {
      if (*wild == '\\' && wild + 1 != wild_end) wild++;
      if (uint32_t l = mbl(wild, wild_end)) {
        if (static_cast<uint32_t>(str_end - str) < l || memcmp(str, wild, l) != 0) return 1;
        str += l;
        wild += l;
      } else {
        if (str == str_end || mbl(str, str_end) != 0 || w(wild) != w(str)) return 1;
        str++;
        wild++;
      }
      if (wild == wild_end) return str != str_end;
      result = 1;
    }
    if (*wild == '_') {
      do {
        if (str == str_end) return result;
        uint32_t l = mbl(str, str_end);
        str += l ? l : 1;
      } while (++wild != wild_end && *wild == '_');
      if (wild == wild_end) break;
    }
    if (*wild == '%') {
      for (wild++; wild != wild_end && (*wild == '%' || *wild == '_'); wild++) {
        if (*wild != '_') continue;
        if (str == str_end) return -1;
        uint32_t l = mbl(str, str_end);
        str += l ? l : 1;
      }
      if (wild == wild_end) return 0;
      if (str == str_end) return -1;
      if (*wild == '\\' && wild + 1 != wild_end) wild++;
      const char* anchor = wild;
      const uint32_t ml = mbl(wild, wild_end);
      const uchar weight = w(wild);
      wild += ml ? ml : 1;
      while (str != str_end) {
        const uint32_t l = mbl(str, str_end);
        const bool match =
            ml ? static_cast<uint32_t>(str_end - str) >= ml && memcmp(str, anchor, ml) == 0
               : l == 0 && w(str) == weight;
        if (!match) {
          str += l ? l : 1;
          continue;
        }
        str += ml ? ml : 1;
        const int tmp = model_wildcmp_mb(cs, by_weight, str, str_end, wild, wild_end);
        if (tmp <= 0) return tmp;
        if (str == str_end || (wild != wild_end && *wild == '%')) return -1;
      }
      return -1;
    }
  }
  return str != str_end;
}

// The characters of a multi-byte text as numbers below 0x110000 (Python's
// chr): a single byte as its weight (or itself), a two-byte character as
// 0x10000 + its bytes, a three-byte one as 0x20000 + the low four bits of
// its first byte and the low seven of the others (its last two bytes are
// 80 or above, and its first bytes differ in their low four bits, in every
// set tested).
inline std::vector<uint32_t> mb_tokens(const charset_descriptor* cs, bool by_weight,
                                       const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const uint32_t l = cs->cset->ismbchar(cs, s.data() + i, s.data() + s.size());
    if (l != 0) {
      auto b = [&s, i](size_t k) { return static_cast<uint32_t>(static_cast<uchar>(s[i + k])); };
      out.push_back(l == 2 ? 0x10000 + (b(0) << 8 | b(1))
                           : 0x20000 + ((b(0) & 0x0F) << 14 | (b(1) & 0x7F) << 7 | (b(2) & 0x7F)));
      i += l;
    } else {
      const uchar c = static_cast<uchar>(s[i++]);
      out.push_back(by_weight ? cs->sort_order[c] : c);
    }
  }
  return out;
}

// One line of wildcard_oracle's input: the text's and the pattern's
// characters as mb_tokens numbers, the wildcards % and _ as M and O.
inline std::string oracle_line(const charset_descriptor* cs, bool by_weight,
                               const std::string& text, const std::string& pattern) {
  std::string line = "t";
  for (uint32_t v : mb_tokens(cs, by_weight, text)) line += std::to_string(v) + ",";
  line += " p";
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '%' || pattern[i] == '_') {
      line += pattern[i] == '%' ? "M," : "O,";
      i++;
      continue;
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) i++;
    const std::string rest = pattern.substr(i);
    const uint32_t l = cs->cset->ismbchar(cs, rest.data(), rest.data() + rest.size());
    line += "L" + std::to_string(mb_tokens(cs, by_weight, rest.substr(0, l ? l : 1))[0]) + ",";
    i += l ? l : 1;
  }
  return line + "\n";
}

// One wildcard case of a multi-byte collation, matched by sort weights
// (wz_wildcmp_mb) or by bytes (wz_wildcmp_mb_bin).
struct mb_wildcard_case {
  const charset_descriptor* cs;
  bool by_weight;
  std::string text, pattern;
};

// Each case's result must be the literal model's, and whether it matched
// must be what Python's regular expressions say.
inline void check_mb_wildcards(const std::vector<mb_wildcard_case>& cases) {
  std::vector<int> results;
  std::string oracle_input;
  for (const mb_wildcard_case& c : cases) {
    const char* t = c.text.data();
    const char* p = c.pattern.data();
    const int result = (c.by_weight ? wz_wildcmp_mb : wz_wildcmp_mb_bin)(
        c.cs, t, t + c.text.size(), p, p + c.pattern.size(), '\\', '_', '%');
    ASSERT_EQ(result, model_wildcmp_mb(c.cs, c.by_weight, t, t + c.text.size(), p,
                                       p + c.pattern.size()))
        << c.cs->name << ": " << hex(c.text) << " / " << hex(c.pattern);
    oracle_input += oracle_line(c.cs, c.by_weight, c.text, c.pattern);
    results.push_back(result);
  }
  const std::vector<int> answers = wildcard_oracle(oracle_input);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++)
    ASSERT_EQ(results[i] == 0, answers[i] == 1)
        << cases[i].cs->name << ": " << hex(cases[i].text) << " / " << hex(cases[i].pattern);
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
