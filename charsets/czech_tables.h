// The tables of the two Czech collations: latin2_czech_cs (ISO 8859-2 text
// compared in four passes) and cp1250_czech_cs (Windows-1250 text compared
// in two passes).  In both, "ch" is one letter, sorting between h and i.
//
// Pass tables are indexed by byte.  Values of the latin2 tables:
//   0    the byte is skipped in this pass;
//   1    end of a pass (never in a table; made at the end of the text);
//   2    word separator (tab and space, in every pass);
//   255  look the letters up in the multi-letter table (only 'C' and 'c');
//   else the byte's weight in this pass.
// The cp1250 tables skip no byte (no 0) and also mark 'C' and 'c' with 255.
//
// Built by: charsets/czech_latin2_tables.cc, charsets/czech_cp1250_tables.cc.
// Tested by: tests/charsets/czech_test.cc,
// tests/charsets/czech_thai_model_test.cc,
// tests/charsets/czech_thai_maps_test.cc.  Measured by:
// bench/czech_thai_bench.cc.
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"

// The value that sends a byte to the multi-letter table.
inline constexpr uchar kCzechMultiLetter = 255;

// latin2: set tables (ctype indexed by byte + 1).
extern const uchar ctype_czech[257];
extern const uchar to_lower_czech[256];
extern const uchar to_upper_czech[256];
// Read only by the generic single-byte operations (wildcards, search,
// hashing); the comparisons use the pass tables.
extern const uchar sort_order_czech[256];

// latin2 pass tables: pass 0 letters (accents ignored), 1 accents, 2 case,
// 3 everything, punctuation included.
extern const uchar CZ_SORT_TABLE[4][256];

// A row of the latin2 multi-letter table: the word and its value in each
// pass.  Rows are searched in order; the single letters come last, so a
// search from 'C' or 'c' always ends at a row.
struct czech_word {
  const char* word;
  uint32_t length;
  uchar value[4];
};
extern const czech_word czech_doubles[5];

// cp1250: set tables; sort_order_win1250ch maps every byte to itself.
extern const uchar ctype_win1250ch[257];
extern const uchar to_lower_win1250ch[256];
extern const uchar to_upper_win1250ch[256];
extern const uchar sort_order_win1250ch[256];

// cp1250 pass tables: pass 1 (letters and accents), pass 2 (case and the
// rest).
extern const uchar sort_order_win1250ch1[256];
extern const uchar sort_order_win1250ch2[256];

// A row of the cp1250 multi-letter table: the word, its pass-1 and pass-2
// values.  Searched in order, as for latin2.
struct win1250ch_word_value {
  const char* word;
  uint32_t length;
  uchar value[2];
};
extern const win1250ch_word_value win1250ch_doubles[5];

// cp1250 LIKE ranges: the lowest and the highest byte that a pattern byte
// may stand for in a key.
extern const uchar like_range_prefix_min_win1250ch[256];
extern const uchar like_range_prefix_max_win1250ch[256];
