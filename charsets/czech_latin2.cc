// latin2_czech_cs: ISO 8859-2 text in Czech order, compared in four passes
// (letters, accents, case, everything), with "ch" as one letter.
//
// A text yields a stream of byte values; two texts compare by their
// streams, and a sort key is the stream itself.  For each word in turn the
// stream holds its pass-0 values, then (after the marker 2, or 1 after the
// last word) its pass-1 values; then the pass-2 values of the whole text
// and its pass-3 values, each pass ended by 1 and the stream by 0.  For
// "ab cd":
//   P0(a) P0(b) 2 P1(a) P1(b) 2 P0(c) P0(d) 1 P1(c) P1(d) 1
//   P2(a) P2(b) 2 P2(c) P2(d) 1 P3(a) P3(b) 2 P3(c) P3(d) 0
// A run of separators counts once in passes 0-2 and each separator counts
// in pass 3, but a run that reaches the end of the text yields nothing, so
// trailing blanks never change the order.
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/czech_stream.h"
#include "charsets/czech_tables.h"
#include "charsets/czech_thai_maps.h"
#include "charsets/wz_charset.h"

namespace {

constexpr uchar kSkip = 0;
constexpr uchar kEndOfPass = 1;
constexpr uchar kSeparator = 2;
constexpr int kLastPass = 3;

// The value stream of one text.  Every call advances the position, moves to
// the next pass, or swaps passes 0 and 1 at a word boundary (which moves to
// the next word), so the stream ends for any bytes: each word is walked at
// most twice in passes 0-1, the text once in each of passes 2 and 3.
class czech_stream {
 public:
  czech_stream(const uchar* text, uint32_t length)
      : start_(text), end_(text + length), pos_(text), saved_(text) {}

  // The next value; 0 once the stream has ended (and again after that).
  uchar next() {
    for (;;) {
      if (pos_ == end_) {
        if (pass_ == kLastPass) return 0;
        pos_ = pass_ == 0 ? saved_ : start_;
        pass_++;
        run_end_ = nullptr;
        return kEndOfPass;
      }
      const uchar* table = CZ_SORT_TABLE[pass_];
      const uchar value = table[*pos_];
      if (value > kSeparator && value != kCzechMultiLetter) [[likely]] {
        pos_++;
        return value;
      }
      if (value == kSkip) {
        pos_++;
        continue;
      }
      if (value == kSeparator) {
        const uchar* run = separator_run_end(table);
        pos_++;
        // Passes 0-2 take the whole run as one separator; pass 3 counts each
        // one, unless the run reaches the end of the text.
        if (run == end_ || pass_ < kLastPass) pos_ = run;
        if (pos_ == end_) continue;
        if (pass_ <= 1) {
          // Back to the word just ended for its other pass, or on to the
          // next word.
          pass_ = 1 - pass_;
          const uchar* after = pos_;
          pos_ = saved_;
          saved_ = after;
        }
        return kSeparator;
      }
      if (value == kCzechMultiLetter) {
        const czech_word* row = matching_word();
        if (row == nullptr) {  // not with the compiled tables: skip the byte
          pos_++;
          continue;
        }
        pos_ += row->length;
        return row->value[pass_];
      }
      // Not reached: the values 0, 1 and 2 have been taken.
      pos_++;
      return value;
    }
  }

 private:
  // End of the run of separators that starts at the position.  Pass 3 steps
  // through a run one separator at a time without leaving the pass, so the
  // end found for its first separator serves the rest: a long run costs
  // linear time, not quadratic.
  const uchar* separator_run_end(const uchar* table) {
    if (run_end_ != nullptr && pos_ < run_end_) return run_end_;
    const uchar* run = pos_ + 1;
    while (run != end_ && table[*run] == kSeparator) run++;
    run_end_ = pass_ == kLastPass ? run : nullptr;
    return run;
  }

  // The first multi-letter word that matches at the position inside the
  // text.  The single letters end the table, so a byte marked for it always
  // finds a row.
  const czech_word* matching_word() const {
    const size_t left = static_cast<size_t>(end_ - pos_);
    for (const czech_word& row : czech_doubles) {
      if (row.length <= left && pos_[0] == static_cast<uchar>(row.word[0]) &&
          (row.length == 1 || pos_[1] == static_cast<uchar>(row.word[1])))
        return &row;
    }
    return nullptr;
  }

  const uchar* const start_;
  const uchar* const end_;
  const uchar* pos_;
  const uchar* saved_;  // pass 0: start of the current word; pass 1: the next word
  const uchar* run_end_ = nullptr;  // end of the separator run pass 3 is in
  int pass_ = 0;
};

}  // namespace

int wz_strnncoll_czech(const charset_descriptor*, const uchar* a, uint32_t a_length,
                       const uchar* b, uint32_t b_length, bool b_is_prefix) {
  if (b_is_prefix && a_length > b_length) a_length = b_length;
  return compare_value_streams<czech_stream>(a, a_length, b, b_length);
}

int wz_strnncollsp_czech(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                         const uchar* b, uint32_t b_length) {
  // Without trailing spaces (0x20 only).
  a_length = wz_lengthsp_8bit(cs, reinterpret_cast<const char*>(a), a_length);
  b_length = wz_lengthsp_8bit(cs, reinterpret_cast<const char*>(b), b_length);
  return compare_value_streams<czech_stream>(a, a_length, b, b_length);
}

// The stream, one value per key byte, up to and including its final 0, cut
// at the destination length; the rest of the destination is filled with
// spaces.  A key may need twice the source length and more (a single 'a'
// gives eight bytes), more than strxfrm_multiply promises: callers that
// size keys by it get keys cut short.  The source must not overlap the
// destination.
uint32_t wz_strnxfrm_czech(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                           const uchar* src, uint32_t src_length) {
  return write_value_stream<czech_stream>(dst, dst_length, src, src_length);
}

// The prefix of literal letters, up to the first wildcard, separator or
// letter that the multi-letter table decides; bytes that pass 0 skips are
// left out.  The minimum is padded with spaces, the maximum with '9'.
int wz_like_range_czech(const charset_descriptor*, const char* pattern, uint32_t pattern_length,
                        char escape, char w_one, char w_many, uint32_t res_length, char* min_str,
                        char* max_str, uint32_t* min_length, uint32_t* max_length) {
  const char* end = pattern + pattern_length;
  uint32_t built = 0;
  for (const char* p = pattern; p != end && built < res_length; p++) {
    if (*p == w_one || *p == w_many) break;
    if (*p == escape && p + 1 != end) p++;
    const uchar value = CZ_SORT_TABLE[0][static_cast<uchar>(*p)];
    if (value == kSkip) continue;
    if (value == kEndOfPass || value == kSeparator || value == kCzechMultiLetter) break;
    min_str[built] = max_str[built] = *p;
    built++;
  }
  *min_length = built;
  *max_length = res_length;
  memset(min_str + built, ' ', res_length - built);
  memset(max_str + built, '9', res_length - built);
  return 0;
}

const collation_handler wz_collation_latin2_czech_ci_handler = {
    .strnncoll = wz_strnncoll_czech,
    .strnncollsp = wz_strnncollsp_czech,
    .strnxfrm = wz_strnxfrm_czech,
    .like_range = wz_like_range_czech,
    .wildcmp = wz_wildcmp_8bit,
    .strcasecmp = wz_strcasecmp_8bit,
    .instr = wz_instr_simple,
    .hash_sort = wz_hash_sort_simple,
};

constinit charset_descriptor wz_charset_latin2_czech_ci = wz_compiled_descriptor(
    {
        .csname = "latin2",
        .ctype = ctype_czech,
        .to_lower = to_lower_czech,
        .to_upper = to_upper_czech,
        .tab_to_uni = tab_8859_2_uni,
        .tab_from_uni = idx_uni_8859_2,
        .cset = &wz_charset_8bit_handler,
    },
    {
        .number = 2,
        .state = WZ_CS_STRNXFRM | WZ_CS_CSSORT,
        .name = "latin2_czech_cs",
        .sort_order = sort_order_czech,
        .strxfrm_multiply = 4,
        .max_sort_char = 0,
        .coll = &wz_collation_latin2_czech_ci_handler,
    });
