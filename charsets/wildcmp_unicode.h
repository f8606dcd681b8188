// The LIKE matcher over decoded characters, for every Unicode collation:
// characters are decoded with the set's mb_wc, the escape and the two
// wildcards are codes, and two characters are equal when `equal` says so
// (same weight, same code, or a collation's own test).  0 match, 1 no
// match, -1 no match from any later start; anything that does not decode
// answers 1.
//
// A many-character wildcard followed by an anchor character searches the
// text for the anchor and matches the rest of the pattern after each place
// found.  The rest is matched in two phases: its literals and
// one-character wildcards up to its own many-character wildcard
// (match_segment), then that wildcard's search, which takes the place of
// the current one instead of running inside it.  Only the first phase can
// fail in a way that lets the current search go on; a nested search that
// fails for good fails every later attempt of the searches around it too,
// so the whole match ends with what those searches would end with once
// they ran out of text: -1 when the text from the nested search's start
// to the end decodes, 1 when it does not.  So no call recurses, and a
// pattern of a million wildcards needs no stack.
//
// The anchor is matched as the character it is, also when it was escaped
// (an escaped wildcard or escape character after a many-character
// wildcard matches itself only).
//
// Built by: header only (wz_wildcmp_unicode in charsets/charset_utf8.cc).
// Tested by: tests/charsets/unicode_wildcmp_test.cc.
#pragma once

#include "charsets/wz_charset.h"
#include "runtime/wz_base.h"

namespace wz_unicode_detail {

// What match_segment gives besides a final 0 or 1: the pattern has reached
// a many-character wildcard, at which *str_io and *wild_io now stand.
inline constexpr int kAtManyWildcard = 2;

class unicode_text {
 public:
  explicit unicode_text(const charset_descriptor* cs) : mb_wc_(cs->cset->mb_wc), cs_(cs) {}
  // Decodes at p: bytes read, or 0 / -1.
  int decode(wz_wc_t* code, const char* p, const char* end) const {
    return mb_wc_(cs_, code, reinterpret_cast<const uchar*>(p),
                  reinterpret_cast<const uchar*>(end));
  }
  // True when every character of p..end decodes.
  bool decodes_to_end(const char* p, const char* end) const {
    wz_wc_t code;
    while (p < end) {
      const int n = decode(&code, p, end);
      if (n <= 0) return false;
      p += n;
    }
    return true;
  }

 private:
  wz_mb_wc_fn* mb_wc_;
  const charset_descriptor* cs_;
};

struct wild_chars {
  wz_wc_t escape, w_one, w_many;
};

template <typename Equal>
int match_segment(const unicode_text& dec, const Equal& equal, const wild_chars& wc,
                  const char** str_io, const char* str_end, const char** wild_io,
                  const char* wild_end) {
  const char* str = *str_io;
  const char* wild = *wild_io;
  for (;;) {
    if (wild == wild_end) return str == str_end ? 0 : 1;
    wz_wc_t w, s;
    int n = dec.decode(&w, wild, wild_end);
    if (n <= 0) return 1;
    if (w == wc.w_many) {
      *str_io = str;
      *wild_io = wild;
      return kAtManyWildcard;
    }
    wild += n;
    bool escaped = false;
    if (w == wc.escape) {
      if ((n = dec.decode(&w, wild, wild_end)) <= 0) return 1;
      wild += n;
      escaped = true;
    }
    if ((n = dec.decode(&s, str, str_end)) <= 0) return 1;
    str += n;
    if ((escaped || w != wc.w_one) && !equal(s, w)) return 1;
  }
}

}  // namespace wz_unicode_detail

template <typename Equal>
int wz_wildcmp_unicode_by(const charset_descriptor* cs, const char* str, const char* str_end,
                          const char* wild, const char* wild_end, int escape, int w_one,
                          int w_many, const Equal& equal) {
  using namespace wz_unicode_detail;
  const unicode_text dec(cs);
  const wild_chars wc{static_cast<wz_wc_t>(escape), static_cast<wz_wc_t>(w_one),
                      static_cast<wz_wc_t>(w_many)};
  int result = match_segment(dec, equal, wc, &str, str_end, &wild, wild_end);
  // The text position where the innermost search began; null for the
  // first search, whose own failures are the answer as they stand.
  const char* nested_start = nullptr;
  auto failed = [&](int code) {
    if (code != 1 || nested_start == nullptr) return code;
    return dec.decodes_to_end(nested_start, str_end) ? -1 : 1;
  };
  while (result == kAtManyWildcard) {
    // Skip the run of wildcards; each one-character wildcard eats one
    // character.
    wz_wc_t w;
    int n;
    for (;;) {
      if (wild == wild_end) return 0;
      if ((n = dec.decode(&w, wild, wild_end)) <= 0) return failed(1);
      if (w == wc.w_many) {
        wild += n;
      } else if (w == wc.w_one) {
        wild += n;
        wz_wc_t s;
        const int sn = dec.decode(&s, str, str_end);
        if (sn <= 0) return failed(1);
        str += sn;
      } else {
        break;
      }
    }
    if (str == str_end) return -1;
    if (w == wc.escape) {
      wild += n;
      if ((n = dec.decode(&w, wild, wild_end)) <= 0) return failed(1);
    }
    wild += n;  // past the anchor
    for (;;) {
      wz_wc_t s;
      int sn;
      for (;;) {
        if (str == str_end) return -1;
        if ((sn = dec.decode(&s, str, str_end)) <= 0) return failed(1);
        str += sn;
        if (equal(s, w)) break;
      }
      const char* rest_str = str;
      const char* rest_wild = wild;
      result = match_segment(dec, equal, wc, &rest_str, str_end, &rest_wild, wild_end);
      if (result == kAtManyWildcard) {
        nested_start = rest_str;  // the rest's own search decides
        str = rest_str;
        wild = rest_wild;
        break;
      }
      if (result <= 0) return result;
    }
  }
  return result;
}
