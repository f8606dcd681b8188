// Character-set descriptors, their operation tables and the registry.
//
// Every text operation takes a charset_descriptor first: one record per
// collation, holding its tables and two operation tables, a charset_handler
// (measure, decode, encode, change case, convert numbers) and a
// collation_handler (order and match text).
//
// Conventions of every operation:
//   * no allocation per call, nothing printed;
//   * decoding returns the bytes read, 0 for an illegal sequence, -1 for too
//     short an input; encoding returns the bytes written, 0 for a code that
//     cannot be represented, -1 for no room;
//   * comparisons return negative, 0 or positive;
//   * wildcard matching returns 0 (match), 1 (no match) or -1 (no match, and
//     no later starting point can match).
//
// Compiled descriptors and their tables are static data; descriptors read
// from definition files, and whatever a file or an init operation adds to a
// compiled one, live in the once-only arena.  Nothing a descriptor points to
// is freed before wz_end frees the arena; a program that starts the runtime
// again calls free_charsets before its next lookup.
//
// Built by: charsets/registry.cc (registry), charsets/state_maps.cc,
// charsets/escape_string.cc, charsets/ctype_simple.cc (single-byte
// operations), charsets/ctype_mb.cc and charsets/utr11.cc (multi-byte
// operations), charsets/charset_bin.cc, charsets/charset_latin1.cc,
// charsets/charset_utf8.cc, charsets/charset_ucs2.cc, charsets/czech_latin2.cc,
// charsets/czech_cp1250.cc, charsets/thai.cc, the Chinese, Korean and
// Japanese sets of charsets/wz_cjk.h, the Unicode collation algorithm
// collations of charsets/wz_uca.h; makers of compiled sets in
// charsets/compiled_set.h.  Tested by: tests/charsets/registry_test.cc,
// tests/charsets/collation_test.cc, tests/charsets/ctype_8bit_test.cc,
// tests/charsets/latin1_map_test.cc, tests/charsets/number_ucs2_test.cc,
// tests/charsets/ctype_mb_test.cc, tests/charsets/utf8_ucs2_test.cc,
// tests/charsets/unicode_order_test.cc, tests/charsets/unicode_wildcmp_test.cc,
// tests/charsets/czech_test.cc, tests/charsets/thai_test.cc,
// tests/charsets/czech_thai_maps_test.cc,
// tests/charsets/czech_thai_model_test.cc, tests/charsets/like_range_test.cc
// (the LIKE ranges of every registered collation).  Measured by:
// bench/czech_thai_bench.cc.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "latin1/latin1_tables.h"
#include "runtime/wz_base.h"

struct charset_descriptor;

// A Unicode code point as the conversions pass it.
using wz_wc_t = uint32_t;

// Allocator handed to the init operations (the registry passes cs_alloc).
using wz_cs_alloc = void* (*)(size_t size);

// One row of a descriptor's from-Unicode index: codes from..to map to
// tab[code - from] (0 = no byte).  A row with a null tab ends the index.
struct uni_index_entry {
  uint16_t from;
  uint16_t to;
  const uchar* tab;
};

// One result slot of instr: slot 0 covers the text before the match
// (begin 0, end = match offset), slot 1 the match itself.
struct char_match {
  uint32_t beg;     // byte offset where the slot begins
  uint32_t end;     // byte offset where it ends
  uint32_t mb_len;  // its length in characters
};

// ---------------------------------------------------------------------------
// Slot signatures.  Each slot's signature is written once, here; the
// operation tables hold pointers to these types and every operation is
// declared through its slot's type (`wz_numchars_fn wz_numchars_8bit;`), so
// the compiler checks each definition against the slot it fills.

// init of either table: prepares what the operations read (allocating
// through alloc); 0, or non-zero on failure.
using wz_init_fn = int(charset_descriptor* cs, wz_cs_alloc alloc);

// Slots of charset_handler.
// Length (2 or more) of a valid multi-byte character at pos, else 0.
using wz_ismbchar_fn = uint32_t(const charset_descriptor* cs, const char* pos, const char* end);
// Length of a character that begins with first_byte.
using wz_mbcharlen_fn = uint32_t(const charset_descriptor* cs, uint32_t first_byte);
// Characters in begin..end.
using wz_numchars_fn = uint32_t(const charset_descriptor* cs, const char* begin, const char* end);
// Byte offset of character n.
using wz_charpos_fn = uint32_t(const charset_descriptor* cs, const char* begin, const char* end,
                               uint32_t n);
// Bytes of the longest well-formed prefix of at most n characters.
using wz_well_formed_len_fn = uint32_t(const charset_descriptor* cs, const char* begin,
                                       const char* end, uint32_t n);
// The length without trailing spaces.
using wz_lengthsp_fn = uint32_t(const charset_descriptor* cs, const char* text, uint32_t length);
// Display cells of begin..end.
using wz_numcells_fn = uint32_t(const charset_descriptor* cs, const char* begin, const char* end);
using wz_mb_wc_fn = int(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                        const uchar* end);
using wz_wc_mb_fn = int(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end);
// caseup_str and casedn_str: a NUL-terminated text, in place.
using wz_case_str_fn = void(const charset_descriptor* cs, char* text);
// caseup and casedn: text[0..length), in place.
using wz_case_fn = void(const charset_descriptor* cs, char* text, uint32_t length);
// The number slots (snprintf to scan) are described with the operations
// in charsets/wz_number.h.
using wz_snprintf_fn = size_t(const charset_descriptor* cs, char* to, size_t size,
                              const char* format, ...);
using wz_long10_to_str_fn = uint32_t(const charset_descriptor* cs, char* to, uint32_t length,
                                     int radix, int32_t value);
using wz_longlong10_to_str_fn = uint32_t(const charset_descriptor* cs, char* to,
                                         uint32_t length, int radix, int64_t value);
using wz_fill_fn = void(const charset_descriptor* cs, char* to, uint32_t length, int fill_char);
using wz_strntol_fn = int32_t(const charset_descriptor* cs, const char* text, uint32_t length,
                              int base, char** end, int* error);
using wz_strntoul_fn = uint32_t(const charset_descriptor* cs, const char* text, uint32_t length,
                                int base, char** end, int* error);
using wz_strntoll_fn = int64_t(const charset_descriptor* cs, const char* text, uint32_t length,
                               int base, char** end, int* error);
using wz_strntoull_fn = uint64_t(const charset_descriptor* cs, const char* text,
                                 uint32_t length, int base, char** end, int* error);
using wz_strntod_fn = double(const charset_descriptor* cs, const char* text, uint32_t length,
                             char** end, int* error);
using wz_strtoll10_fn = int64_t(const charset_descriptor* cs, const char* text, char** end,
                                int* error);
// Length of the run of `kind` (WZ_SEQ_*) that begins the text.
using wz_scan_fn = uint32_t(const charset_descriptor* cs, const char* begin, const char* end,
                            int kind);

// Slots of collation_handler.
// With b_is_prefix, a longer a counts only up to b's length.
using wz_strnncoll_fn = int(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                            const uchar* b, uint32_t b_length, bool b_is_prefix);
// As strnncoll, but trailing spaces do not count.
using wz_strnncollsp_fn = int(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                              const uchar* b, uint32_t b_length);
// Writes a sort key that compares bytewise in the collation's order;
// returns its length.
using wz_strnxfrm_fn = uint32_t(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                                const uchar* src, uint32_t src_length);
// Builds the smallest and largest keys of res_length bytes that a LIKE
// pattern can match; 0 when the range was built.
using wz_like_range_fn = int(const charset_descriptor* cs, const char* pattern,
                             uint32_t pattern_length, char escape, char w_one, char w_many,
                             uint32_t res_length, char* min_str, char* max_str,
                             uint32_t* min_length, uint32_t* max_length);
using wz_wildcmp_fn = int(const charset_descriptor* cs, const char* text, const char* text_end,
                          const char* pattern, const char* pattern_end, int escape, int w_one,
                          int w_many);
using wz_strcasecmp_fn = int(const charset_descriptor* cs, const char* s, const char* t);
// 0 not found, 1 empty pattern, 2 found; fills up to `slots` char_match.
using wz_instr_fn = uint32_t(const charset_descriptor* cs, const char* text,
                             uint32_t text_length, const char* pattern,
                             uint32_t pattern_length, char_match* match, uint32_t slots);
// Updates both running values from the key's sort weights.
using wz_hash_sort_fn = void(const charset_descriptor* cs, const uchar* key, uint32_t length,
                             uint32_t* nr1, uint32_t* nr2);

// What a character set can do.  Slot order is fixed; a null `init` means
// nothing to prepare and a null `ismbchar` marks a single-byte set.  Tables
// are written with designated initialisers, naming only the slots they fill.
struct charset_handler {
  wz_init_fn* init = nullptr;
  wz_ismbchar_fn* ismbchar = nullptr;
  wz_mbcharlen_fn* mbcharlen = nullptr;
  wz_numchars_fn* numchars = nullptr;
  wz_charpos_fn* charpos = nullptr;
  wz_well_formed_len_fn* well_formed_len = nullptr;
  wz_lengthsp_fn* lengthsp = nullptr;
  wz_numcells_fn* numcells = nullptr;
  wz_mb_wc_fn* mb_wc = nullptr;
  wz_wc_mb_fn* wc_mb = nullptr;
  wz_case_str_fn* caseup_str = nullptr;
  wz_case_str_fn* casedn_str = nullptr;
  wz_case_fn* caseup = nullptr;
  wz_case_fn* casedn = nullptr;
  wz_snprintf_fn* snprintf = nullptr;
  wz_long10_to_str_fn* long10_to_str = nullptr;
  wz_longlong10_to_str_fn* longlong10_to_str = nullptr;
  wz_fill_fn* fill = nullptr;
  wz_strntol_fn* strntol = nullptr;
  wz_strntoul_fn* strntoul = nullptr;
  wz_strntoll_fn* strntoll = nullptr;
  wz_strntoull_fn* strntoull = nullptr;
  wz_strntod_fn* strntod = nullptr;
  wz_strtoll10_fn* strtoll10 = nullptr;
  wz_scan_fn* scan = nullptr;
};

// Kinds of charset_handler::scan.
inline constexpr int WZ_SEQ_INTTAIL = 1;  // a decimal point followed by zeros
inline constexpr int WZ_SEQ_SPACES = 2;   // white space

// How a collation orders and matches text.  A null `init` means nothing to
// prepare.
struct collation_handler {
  wz_init_fn* init = nullptr;
  wz_strnncoll_fn* strnncoll = nullptr;
  wz_strnncollsp_fn* strnncollsp = nullptr;
  wz_strnxfrm_fn* strnxfrm = nullptr;
  wz_like_range_fn* like_range = nullptr;
  wz_wildcmp_fn* wildcmp = nullptr;
  wz_strcasecmp_fn* strcasecmp = nullptr;
  wz_instr_fn* instr = nullptr;
  wz_hash_sort_fn* hash_sort = nullptr;
};

// state bits.
inline constexpr uint32_t WZ_CS_COMPILED = 0x001;   // compiled in
inline constexpr uint32_t WZ_CS_LOADED = 0x008;     // a definition file supplied every table
inline constexpr uint32_t WZ_CS_BINSORT = 0x010;    // binary collation (byte order)
inline constexpr uint32_t WZ_CS_PRIMARY = 0x020;    // primary collation of its set
inline constexpr uint32_t WZ_CS_STRNXFRM = 0x040;   // keys compare with strnncoll, not strnxfrm images
inline constexpr uint32_t WZ_CS_UNICODE = 0x080;    // UTF-8 or UCS-2
inline constexpr uint32_t WZ_CS_READY = 0x100;      // init operations ran successfully
inline constexpr uint32_t WZ_CS_AVAILABLE = 0x200;  // may be handed out
inline constexpr uint32_t WZ_CS_CSSORT = 0x400;     // case-sensitive order

// ctype entries (the entry of byte b is ctype[b + 1]) use the class bits
// WZ_CTYPE_* of latin1/latin1_tables.h, shared by every table.

// One collation.  Every member starts out null or 0, so a descriptor is
// written with designated initialisers naming only what it has (compiled
// ones through the makers of charsets/compiled_set.h).
struct charset_descriptor {
  uint32_t number = 0;                      // collation number, the registry index (1..254)
  uint32_t primary_number = 0;              // the set's primary collation (0 when compiled)
  uint32_t binary_number = 0;               // the set's binary collation (0 when compiled)
  uint32_t state = 0;                       // WZ_CS_* bits
  const char* csname = nullptr;             // character-set name
  const char* name = nullptr;               // collation name
  const char* comment = nullptr;
  const char* tailoring = nullptr;          // rules of a tailored Unicode collation, else null
  const uchar* ctype = nullptr;             // 257 entries, indexed by byte + 1
  const uchar* to_lower = nullptr;
  const uchar* to_upper = nullptr;
  const uchar* sort_order = nullptr;        // weight of each byte; null means byte order
  const uint16_t* contractions = nullptr;   // contraction weights of a tailored Unicode collation
  const uint16_t* const* sort_order_big = nullptr;  // per-page weight tables of a Unicode collation
  const uint16_t* tab_to_uni = nullptr;     // Unicode code of each byte (0 = unmapped but byte 0)
  const uni_index_entry* tab_from_uni = nullptr;  // built by the set's init
  uchar* state_map = nullptr;               // token class of each byte
  uchar* ident_map = nullptr;               // 1 where a byte may continue an identifier
  uint32_t strxfrm_multiply = 0;            // sort-key bytes per source byte
  uint32_t mbminlen = 0;
  uint32_t mbmaxlen = 0;
  uint16_t min_sort_char = 0;
  uint16_t max_sort_char = 0;
  const charset_handler* cset = nullptr;
  const collation_handler* coll = nullptr;
};

// ---------------------------------------------------------------------------
// Registry.

// 256 slots indexed by collation number; 1..254 are used and slot 255 is
// never searched.
inline constexpr uint32_t WZ_ALL_CHARSETS_SIZE = 256;
extern charset_descriptor* all_charsets[WZ_ALL_CHARSETS_SIZE];
// The engine's collation for text keys; wz_charset_latin1 at start.
extern charset_descriptor* default_charset_info;
// Directory of the definition files, or null for the built-in default.
extern const char* charsets_dir;
// Set once the registry has been filled; free_charsets clears it.
extern std::atomic<bool> charset_initialized;
// Further compiled descriptors, ended by an entry whose name is null.
extern charset_descriptor compiled_charsets[];

// Lookups.  Each fills the registry first when it is not filled.  The
// descriptor returned is ready (its init operations ran); null when the
// collation is unknown, unavailable or its init failed, and then with
// WZ_REPORT a message naming what was asked for and the index file.
charset_descriptor* get_charset(uint32_t number, wz_flags flags);
charset_descriptor* get_charset_by_name(const char* name, wz_flags flags);
// The lowest-numbered collation of csname whose state shares a bit with
// state_mask (WZ_CS_PRIMARY asks for the primary one, WZ_CS_BINSORT for the
// binary one).
charset_descriptor* get_charset_by_csname(const char* csname, uint32_t state_mask,
                                          wz_flags flags);
// Number of the first collation named `name` (case-insensitively); 0 when none.
uint32_t get_collation_number(const char* name);
// Number of the first collation of csname whose state shares a bit with the
// mask; 0 when none.
uint32_t get_charset_number(const char* csname, uint32_t state_mask);
// The collation name registered under number, or "?".
const char* get_charset_name(uint32_t number);
// 1 when a and b are one descriptor or belong to the same character set.
int wz_charset_same(const charset_descriptor* a, const charset_descriptor* b);
// Writes the definition-file directory, ending in "/", into buf (at least
// WZ_NAME_LEN bytes); returns the end of the text.
char* get_charsets_dir(char* buf);
// Puts every compiled descriptor back as it was built and makes the next
// lookup fill the registry again from scratch.  Descriptors already handed
// out stay valid while the arena lives.
void free_charsets();
// Copies from[0..length) into to with backslash escapes (NUL, line feed,
// carriage return, 0x1A, quotes and backslash) and a NUL.  Writes at most
// to_size bytes: returns the escaped length without the NUL, or
// static_cast<size_t>(-1) when it does not fit (then `to` holds, terminated,
// the escaped characters that fitted).
size_t escape_string_for_wuzel(const charset_descriptor* cs, char* to, size_t to_size,
                               const char* from, size_t length);

// Registry internals shared with the definition-file loader.  They do not
// fill the registry and expect the caller to hold THR_LOCK_charset where
// they change it.
uint32_t wz_collation_number_unfilled(const char* name);
// Composes the path of a set's own definition file (the set name with
// ".xml" in the definition directory) into path (WZ_NAME_LEN bytes).  False
// when the name is not a plain name of at most 31 letters, digits and "_",
// or when the path does not fit: such a file counts as unreadable.
bool charset_set_file_path(char* path, const char* csname);
void* cs_alloc(size_t size);
// Builds cs->state_map and cs->ident_map from cs->ctype (and the set's
// mbcharlen, when it has a charset_handler) in the once-only arena; 0, or
// 1 when memory ran out.
int init_state_maps(charset_descriptor* cs);

// ---------------------------------------------------------------------------
// Compiled descriptors and operation tables.

extern charset_descriptor wz_charset_bin;
extern charset_descriptor wz_charset_latin1;
extern charset_descriptor wz_charset_latin1_bin;
extern charset_descriptor wz_charset_latin1_german2_ci;
extern charset_descriptor wz_charset_big5_chinese_ci;
extern charset_descriptor wz_charset_big5_bin;
extern charset_descriptor wz_charset_euckr_korean_ci;
extern charset_descriptor wz_charset_euckr_bin;
extern charset_descriptor wz_charset_gb2312_chinese_ci;
extern charset_descriptor wz_charset_gb2312_bin;
extern charset_descriptor wz_charset_gbk_chinese_ci;
extern charset_descriptor wz_charset_gbk_bin;
extern charset_descriptor wz_charset_sjis_japanese_ci;
extern charset_descriptor wz_charset_sjis_bin;
extern charset_descriptor wz_charset_ujis_japanese_ci;
extern charset_descriptor wz_charset_ujis_bin;
extern charset_descriptor wz_charset_utf8_general_ci;
extern charset_descriptor wz_charset_utf8_bin;
extern charset_descriptor wz_charset_ucs2_general_ci;
extern charset_descriptor wz_charset_ucs2_bin;
extern charset_descriptor wz_charset_latin2_czech_ci;
extern charset_descriptor wz_charset_cp1250_czech_ci;
extern charset_descriptor wz_charset_tis620_thai_ci;
extern charset_descriptor wz_charset_tis620_bin;

extern const charset_handler wz_charset_8bit_handler;
extern const collation_handler wz_collation_8bit_simple_ci_handler;
extern const collation_handler wz_collation_8bit_bin_handler;
extern const collation_handler wz_collation_binary_handler;
extern const collation_handler wz_collation_german2_ci_handler;
extern const charset_handler wz_charset_utf8_handler;
extern const charset_handler wz_charset_ucs2_handler;
// Byte order for every multi-byte set's _bin collation.
extern const collation_handler wz_collation_mb_bin_handler;
extern const collation_handler wz_collation_ucs2_general_ci_handler;
extern const collation_handler wz_collation_ucs2_bin_handler;
extern const collation_handler wz_collation_latin2_czech_ci_handler;
extern const collation_handler wz_collation_czech_ci_handler;

// ---------------------------------------------------------------------------
// Single-byte operations, shared by the tables of many sets.

wz_init_fn wz_cset_init_8bit;
wz_mbcharlen_fn wz_mbcharlen_8bit;
wz_numchars_fn wz_numchars_8bit;
wz_charpos_fn wz_charpos_8bit;
wz_well_formed_len_fn wz_well_formed_len_8bit;
wz_lengthsp_fn wz_lengthsp_8bit;
wz_numcells_fn wz_numcells_8bit;
wz_mb_wc_fn wz_mb_wc_8bit;
wz_wc_mb_fn wz_wc_mb_8bit;
wz_case_str_fn wz_caseup_str_8bit;
wz_case_str_fn wz_casedn_str_8bit;
wz_case_fn wz_caseup_8bit;
wz_case_fn wz_casedn_8bit;
wz_fill_fn wz_fill_8bit;
wz_scan_fn wz_scan_8bit;

// Builds cs->tab_from_uni from cs->tab_to_uni; 0, or 1 when there is no
// Unicode map or memory ran out.
int create_fromuni(charset_descriptor* cs, wz_cs_alloc alloc);
// Makes max_sort_char the lowest byte with the highest weight (unless the
// current one already has that weight).
void set_max_sort_char(charset_descriptor* cs);

wz_init_fn wz_coll_init_simple;
wz_strnncoll_fn wz_strnncoll_simple;
wz_strnncollsp_fn wz_strnncollsp_simple;
wz_strnxfrm_fn wz_strnxfrm_simple;
// LIKE range by characters (ismbchar, where the set has one): a literal
// character (an escaped one too) goes whole into both keys, a
// one-character wildcard is 0x00 in the minimum and the low byte of
// max_sort_char in the maximum, a many-character wildcard fills the rest
// so (the minimum length is what came before it); at the end of the
// pattern both keys are padded with spaces.  Also the range of the byte-
// order and the Chinese, Korean and Japanese collations.
wz_like_range_fn wz_like_range_simple;
wz_wildcmp_fn wz_wildcmp_8bit;
wz_strcasecmp_fn wz_strcasecmp_8bit;
wz_instr_fn wz_instr_simple;
wz_hash_sort_fn wz_hash_sort_simple;

// Byte-order collation operations (binary and every *_bin single-byte set).
wz_init_fn wz_coll_init_8bit_bin;
wz_strnncoll_fn wz_strnncoll_binary;
wz_strnncollsp_fn wz_strnncollsp_binary;
wz_strnncoll_fn wz_strnncoll_8bit_bin;
wz_strnncollsp_fn wz_strnncollsp_8bit_bin;
wz_strnxfrm_fn wz_strnxfrm_bin;
wz_strnxfrm_fn wz_strnxfrm_8bit_bin;
wz_wildcmp_fn wz_wildcmp_bin;
wz_strcasecmp_fn wz_strcasecmp_bin;
wz_instr_fn wz_instr_bin;
wz_hash_sort_fn wz_hash_sort_bin;

// Conversions of the binary and latin1 sets.
wz_mb_wc_fn wz_mb_wc_bin;
wz_wc_mb_fn wz_wc_mb_bin;
wz_mb_wc_fn wz_mb_wc_latin1;
wz_wc_mb_fn wz_wc_mb_latin1;

// latin1_german2_ci: umlauts expand to two letters, the sharp s to SS.
wz_strnncoll_fn wz_strnncoll_latin1_de;
wz_strnncollsp_fn wz_strnncollsp_latin1_de;
wz_strnxfrm_fn wz_strnxfrm_latin1_de;
wz_hash_sort_fn wz_hash_sort_latin1_de;

// ---------------------------------------------------------------------------
// Multi-byte operations, for any set that supplies ismbchar, mbcharlen,
// mb_wc and wc_mb.  "The character at p" is the valid multi-byte character
// that the set's ismbchar finds at p, else the single byte at p.  Every
// walk reads only inside [begin, end): a step never passes end, even where
// a set's ismbchar claims more bytes than are left.

// Characters in begin..end.
wz_numchars_fn wz_numchars_mb;
// Byte offset of character n; when the text holds fewer than n characters,
// (end - begin) + 2, a value past the text (callers take any value above
// the length as "no cut").
wz_charpos_fn wz_charpos_mb;
// Bytes of the first n characters that decode, up to the first that does
// not (illegal or cut off).
wz_well_formed_len_fn wz_well_formed_len_mb;
// Display cells: 1 per decoded character plus its utr11_data value; a
// byte that does not decode counts none.
wz_numcells_fn wz_numcells_mb;
// Case through to_upper / to_lower for single bytes; multi-byte
// characters are left as they are.  The _str forms end at the NUL.
wz_case_str_fn wz_caseup_str_mb;
wz_case_str_fn wz_casedn_str_mb;
wz_case_fn wz_caseup_mb;
wz_case_fn wz_casedn_mb;
// Equality ignoring case, not an order: 1 when a multi-byte character of s
// is not followed by the same bytes in t, or a single byte of s meets a
// multi-byte character or a byte of another upper-case image in t; at the
// end of s, t's next byte as a signed value (0 when t ends too).
wz_strcasecmp_fn wz_strcasecmp_mb;
// First place, at a character boundary, where the pattern's bytes compare
// equal by the collation's strnncoll.  Slot 0 gets {0, offset, characters
// before it}, slot 1 {offset, offset + pattern length, 0}.
wz_instr_fn wz_instr_mb;
// LIKE matching by sort_order weights for single bytes and by exact bytes
// for multi-byte characters (a single pattern byte never meets the lead
// byte of a text character); a one-character wildcard takes a whole
// character.  Runs in loops, whatever the number of wildcards.
wz_wildcmp_fn wz_wildcmp_mb;
// The same with raw byte equality.
wz_wildcmp_fn wz_wildcmp_mb_bin;
// LIKE range over at most res_length / mbmaxlen characters of the pattern,
// walked by characters (an escaped character counts as one): after a
// wildcard the minimum key is padded with the low byte of min_sort_char
// and the maximum key with whole highest characters up to its end; at the
// end of the pattern the minimum is padded with spaces and the maximum by
// pad_max_char without an exact fit.
wz_like_range_fn wz_like_range_mb;
// Fills pos..end with max_sort_char encoded by the set's wc_mb while a copy
// fits (with exact_fit, one that ends at end does; without, a copy must
// end strictly before end), then with spaces (only spaces when the
// character has no encoding).
void pad_max_char(const charset_descriptor* cs, char* pos, char* end, bool exact_fit);

// Byte-order operations of wz_collation_mb_bin_handler: those of the
// single-byte _bin collations (space-padded keys, trailing spaces ignored
// by strnncollsp).
wz_strnncoll_fn wz_strnncoll_mb_bin;
wz_strnncollsp_fn wz_strnncollsp_mb_bin;
wz_strnxfrm_fn wz_strnxfrm_mb_bin;
wz_strcasecmp_fn wz_strcasecmp_mb_bin;
wz_hash_sort_fn wz_hash_sort_mb_bin;

// Display width: for the high byte of a 16-bit code, either a page of
// extra cells per low byte or, without a page, one count for the whole
// page.  A character has 1 extra cell (two cells in all) exactly when it is
// a wide or full-width East Asian character of the ranges in
// charsets/utr11.cc; every other code, and every code above 0xFFFF, has 0.
struct utr11_entry {
  int32_t flag;
  const signed char* page;
};
extern const std::array<utr11_entry, 256> utr11_data;
// Extra cells of a code.
inline int wz_utr11_extra_cells(wz_wc_t code) {
  if (code > 0xFFFF) return 0;
  const utr11_entry& e = utr11_data[code >> 8];
  return e.page != nullptr ? e.page[code & 0xFF] : e.flag;
}

// latin2_czech_cs: four passes (letters, accents, case, everything), "ch"
// one letter.  Keys are pass values, not characters.
wz_strnncoll_fn wz_strnncoll_czech;
wz_strnncollsp_fn wz_strnncollsp_czech;
wz_strnxfrm_fn wz_strnxfrm_czech;
wz_like_range_fn wz_like_range_czech;

// cp1250_czech_cs: two passes, "ch" one letter.
wz_strnncoll_fn wz_strnncoll_win1250ch;
wz_strnncollsp_fn wz_strnncollsp_win1250ch;
wz_strnxfrm_fn wz_strnxfrm_win1250ch;
wz_like_range_fn wz_like_range_win1250ch;

// tis620: Unicode conversions (every byte decodes; codes beyond 16 bits do
// not encode) and tis620_thai_ci, which compares sortable forms.
wz_mb_wc_fn wz_mb_wc_tis620;
wz_wc_mb_fn wz_wc_mb_tis620;
wz_strnncoll_fn wz_strnncoll_tis620;
wz_strnncollsp_fn wz_strnncollsp_tis620;
wz_strnxfrm_fn wz_strnxfrm_tis620;
wz_like_range_fn wz_like_range_tis620;
// Rewrites TIS-620 text in place into its sortable form (same length) and
// returns the length.
size_t thai2sortable(uchar* text, size_t length);
