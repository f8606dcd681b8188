// cp1250_czech_cs: Windows-1250 text in Czech order, compared in two passes,
// with "ch" as one letter.
//
// A text yields a stream of byte values: its pass-1 values (letters and
// accents), then, unless the text is empty, its pass-2 values (case and the
// rest), then 0.  No byte is skipped and nothing separates the passes.  Two
// texts compare by their streams, and a sort key is the stream itself.
// Trailing spaces have values too: strnncoll counts them, strnncollsp
// removes them first.
#include <cstring>

#include "charsets/compiled_set.h"
#include "charsets/czech_stream.h"
#include "charsets/czech_tables.h"
#include "charsets/czech_thai_maps.h"
#include "charsets/wz_charset.h"

namespace {

const uchar* const kPassTables[2] = {sort_order_win1250ch1, sort_order_win1250ch2};

// The value stream of one text.  Every call advances the position or moves
// to the second pass, so the stream ends for any bytes.
class win1250ch_stream {
 public:
  win1250ch_stream(const uchar* text, uint32_t length)
      : start_(text), end_(text + length), pos_(text) {}

  // The next value; 0 once the stream has ended (and again after that).
  uchar next() {
    if (pos_ == end_) {
      if (pass_ != 0 || start_ == end_) return 0;
      pass_ = 1;
      pos_ = start_;
    }
    const uchar value = kPassTables[pass_][*pos_];
    if (value != kCzechMultiLetter) {
      pos_++;
      return value;
    }
    const size_t left = static_cast<size_t>(end_ - pos_);
    for (const win1250ch_word_value& row : win1250ch_doubles) {
      if (row.length <= left && pos_[0] == static_cast<uchar>(row.word[0]) &&
          (row.length == 1 || pos_[1] == static_cast<uchar>(row.word[1]))) {
        pos_ += row.length;
        return row.value[pass_];
      }
    }
    // Not with the compiled tables (the single letters end the table): the
    // byte counts with the value it has.
    pos_++;
    return value;
  }

 private:
  const uchar* const start_;
  const uchar* const end_;
  const uchar* pos_;
  int pass_ = 0;  // 0: pass 1, 1: pass 2
};

// Whether the two bytes are one of the multi-letter table's two-letter
// words.
bool is_double(uchar first, uchar second) {
  for (const win1250ch_word_value& row : win1250ch_doubles) {
    if (row.length == 2 && static_cast<uchar>(row.word[0]) == first &&
        static_cast<uchar>(row.word[1]) == second)
      return true;
  }
  return false;
}

}  // namespace

int wz_strnncoll_win1250ch(const charset_descriptor*, const uchar* a, uint32_t a_length,
                           const uchar* b, uint32_t b_length, bool b_is_prefix) {
  if (b_is_prefix && a_length > b_length) a_length = b_length;
  return compare_value_streams<win1250ch_stream>(a, a_length, b, b_length);
}

int wz_strnncollsp_win1250ch(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                             const uchar* b, uint32_t b_length) {
  // Without trailing spaces (0x20 only).
  a_length = wz_lengthsp_8bit(cs, reinterpret_cast<const char*>(a), a_length);
  b_length = wz_lengthsp_8bit(cs, reinterpret_cast<const char*>(b), b_length);
  return compare_value_streams<win1250ch_stream>(a, a_length, b, b_length);
}

// The stream, one value per key byte, up to and including its final 0, cut
// at the destination length; the rest is filled with spaces.  A whole key
// takes twice the source length and one byte, more than strxfrm_multiply
// promises: callers that size keys by it get keys cut short.  The source
// must not overlap the destination.
uint32_t wz_strnxfrm_win1250ch(const charset_descriptor*, uchar* dst, uint32_t dst_length,
                               const uchar* src, uint32_t src_length) {
  return write_value_stream<win1250ch_stream>(dst, dst_length, src, src_length);
}

// Each pattern byte up to the first unescaped wildcard gives its lowest and
// highest byte of the range; an escaped byte, even a wildcard, is looked up
// as any other.  The minimum is padded with spaces, which its comparison
// drops: a text that ends where the minimum's bytes end goes on to its
// second pass, whose values lie below every first-pass value, so any byte
// after them, even 0x00, would put the minimum above that text.  The
// maximum is padded with 0xFF, the byte of the highest first-pass value.
// The minimum ends before a byte that would make a two-letter word ("ch")
// with the byte before it where the pattern's two bytes make none ("\xC7h"
// gives "CH", which sorts after every "C" and "\xC7" followed by an h).
// Returns 1 when nothing but 0 bytes went into the minimum (also when
// nothing did), else 0.
int wz_like_range_win1250ch(const charset_descriptor*, const char* pattern,
                            uint32_t pattern_length, char escape, char w_one, char w_many,
                            uint32_t res_length, char* min_str, char* max_str,
                            uint32_t* min_length, uint32_t* max_length) {
  const char* end = pattern + pattern_length;
  uint32_t built = 0;
  bool only_zero = true;
  uchar previous = 0;  // the pattern byte of min_str[built - 1]
  for (const char* p = pattern; p != end && built < res_length; p++) {
    if (*p == escape && p + 1 != end) {
      p++;
    } else if (*p == w_one || *p == w_many) {
      break;
    }
    const uchar byte = static_cast<uchar>(*p);
    const uchar min_byte = like_range_prefix_min_win1250ch[byte];
    if (built > 0 && is_double(static_cast<uchar>(min_str[built - 1]), min_byte) &&
        !is_double(previous, byte))
      break;
    min_str[built] = static_cast<char>(min_byte);
    max_str[built] = static_cast<char>(like_range_prefix_max_win1250ch[byte]);
    if (min_byte != 0) only_zero = false;
    previous = byte;
    built++;
  }
  *min_length = built;
  *max_length = res_length;
  memset(min_str + built, ' ', res_length - built);
  memset(max_str + built, 0xFF, res_length - built);
  return only_zero ? 1 : 0;
}

const collation_handler wz_collation_czech_ci_handler = {
    .strnncoll = wz_strnncoll_win1250ch,
    .strnncollsp = wz_strnncollsp_win1250ch,
    .strnxfrm = wz_strnxfrm_win1250ch,
    .like_range = wz_like_range_win1250ch,
    .wildcmp = wz_wildcmp_8bit,
    .strcasecmp = wz_strcasecmp_8bit,
    .instr = wz_instr_simple,
    .hash_sort = wz_hash_sort_simple,
};

constinit charset_descriptor wz_charset_cp1250_czech_ci = wz_compiled_descriptor(
    {
        .csname = "cp1250",
        .ctype = ctype_win1250ch,
        .to_lower = to_lower_win1250ch,
        .to_upper = to_upper_win1250ch,
        .tab_to_uni = tab_cp1250_uni,
        .tab_from_uni = idx_uni_cp1250,
        .cset = &wz_charset_8bit_handler,
    },
    {
        .number = 34,
        .state = WZ_CS_STRNXFRM | WZ_CS_CSSORT,
        .name = "cp1250_czech_cs",
        .sort_order = sort_order_win1250ch,
        .strxfrm_multiply = 2,
        .max_sort_char = 0,
        .coll = &wz_collation_czech_ci_handler,
    });
