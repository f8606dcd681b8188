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
#pragma once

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
  uchar* tab;
};

// One result slot of instr: slot 0 covers the text before the match
// (begin 0, end = match offset), slot 1 the match itself.
struct char_match {
  uint32_t beg;     // byte offset where the slot begins
  uint32_t end;     // byte offset where it ends
  uint32_t mb_len;  // its length in characters
};

// What a character set can do.  Slot order is fixed; a null `init` means
// nothing to prepare and a null `ismbchar` marks a single-byte set.
struct charset_handler {
  int (*init)(charset_descriptor* cs, wz_cs_alloc alloc);
  uint32_t (*ismbchar)(const charset_descriptor* cs, const char* pos, const char* end);
  uint32_t (*mbcharlen)(const charset_descriptor* cs, uint32_t first_byte);
  uint32_t (*numchars)(const charset_descriptor* cs, const char* begin, const char* end);
  uint32_t (*charpos)(const charset_descriptor* cs, const char* begin, const char* end,
                      uint32_t n);
  uint32_t (*well_formed_len)(const charset_descriptor* cs, const char* begin,
                              const char* end, uint32_t n);
  uint32_t (*lengthsp)(const charset_descriptor* cs, const char* text, uint32_t length);
  uint32_t (*numcells)(const charset_descriptor* cs, const char* begin, const char* end);
  int (*mb_wc)(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
               const uchar* end);
  int (*wc_mb)(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end);
  void (*caseup_str)(const charset_descriptor* cs, char* text);
  void (*casedn_str)(const charset_descriptor* cs, char* text);
  void (*caseup)(const charset_descriptor* cs, char* text, uint32_t length);
  void (*casedn)(const charset_descriptor* cs, char* text, uint32_t length);
  size_t (*snprintf)(const charset_descriptor* cs, char* to, size_t size, const char* format,
                     ...);
  uint32_t (*long10_to_str)(const charset_descriptor* cs, char* to, uint32_t length,
                            int radix, int32_t value);
  uint32_t (*longlong10_to_str)(const charset_descriptor* cs, char* to, uint32_t length,
                                int radix, int64_t value);
  void (*fill)(const charset_descriptor* cs, char* to, uint32_t length, int fill_char);
  int32_t (*strntol)(const charset_descriptor* cs, const char* text, uint32_t length,
                     int base, char** end, int* error);
  uint32_t (*strntoul)(const charset_descriptor* cs, const char* text, uint32_t length,
                       int base, char** end, int* error);
  int64_t (*strntoll)(const charset_descriptor* cs, const char* text, uint32_t length,
                      int base, char** end, int* error);
  uint64_t (*strntoull)(const charset_descriptor* cs, const char* text, uint32_t length,
                        int base, char** end, int* error);
  double (*strntod)(const charset_descriptor* cs, const char* text, uint32_t length,
                    char** end, int* error);
  int64_t (*strtoll10)(const charset_descriptor* cs, const char* text, char** end,
                       int* error);
  uint32_t (*scan)(const charset_descriptor* cs, const char* begin, const char* end,
                   int kind);
};

// Kinds of charset_handler::scan.
inline constexpr int WZ_SEQ_INTTAIL = 1;  // a decimal point followed by zeros
inline constexpr int WZ_SEQ_SPACES = 2;   // white space

// How a collation orders and matches text.
struct collation_handler {
  int (*init)(charset_descriptor* cs, wz_cs_alloc alloc);
  // With b_is_prefix, a longer a counts only up to b's length.
  int (*strnncoll)(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                   const uchar* b, uint32_t b_length, bool b_is_prefix);
  // As strnncoll, but trailing spaces do not count.
  int (*strnncollsp)(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                     const uchar* b, uint32_t b_length);
  // Writes a sort key that compares bytewise in the collation's order;
  // returns its length.
  uint32_t (*strnxfrm)(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                       const uchar* src, uint32_t src_length);
  // Builds the smallest and largest keys of res_length bytes that a LIKE
  // pattern can match; 0 when the range was built.
  int (*like_range)(const charset_descriptor* cs, const char* pattern, uint32_t pattern_length,
                    char escape, char w_one, char w_many, uint32_t res_length, char* min_str,
                    char* max_str, uint32_t* min_length, uint32_t* max_length);
  int (*wildcmp)(const charset_descriptor* cs, const char* text, const char* text_end,
                 const char* pattern, const char* pattern_end, int escape, int w_one,
                 int w_many);
  int (*strcasecmp)(const charset_descriptor* cs, const char* s, const char* t);
  // 0 not found, 1 empty pattern, 2 found; fills up to `slots` char_match.
  uint32_t (*instr)(const charset_descriptor* cs, const char* text, uint32_t text_length,
                    const char* pattern, uint32_t pattern_length, char_match* match,
                    uint32_t slots);
  void (*hash_sort)(const charset_descriptor* cs, const uchar* key, uint32_t length,
                    uint32_t* nr1, uint32_t* nr2);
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

struct charset_descriptor {
  uint32_t number;          // collation number, the registry index (1..254)
  uint32_t primary_number;  // the set's primary collation (0 when compiled)
  uint32_t binary_number;   // the set's binary collation (0 when compiled)
  uint32_t state;           // WZ_CS_* bits
  const char* csname;       // character-set name
  const char* name;         // collation name
  const char* comment;
  const char* tailoring;    // rules of a tailored Unicode collation, else null
  const uchar* ctype;       // 257 entries, indexed by byte + 1
  const uchar* to_lower;
  const uchar* to_upper;
  const uchar* sort_order;  // weight of each byte; null means byte order
  uint16_t* contractions;   // contraction weights of a tailored Unicode collation
  uint16_t** sort_order_big;  // per-page weight tables of a Unicode collation
  const uint16_t* tab_to_uni;   // Unicode code of each byte (0 = unmapped but byte 0)
  uni_index_entry* tab_from_uni;  // built by the set's init
  uchar* state_map;         // token class of each byte
  uchar* ident_map;         // 1 where a byte may continue an identifier
  uint32_t strxfrm_multiply;  // sort-key bytes per source byte
  uint32_t mbminlen;
  uint32_t mbmaxlen;
  uint16_t min_sort_char;
  uint16_t max_sort_char;
  const charset_handler* cset;
  const collation_handler* coll;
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
// Makes the next lookup fill the registry again from scratch, starting from
// every compiled descriptor as it was built.  Descriptors already handed out
// stay valid while the arena lives.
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
int init_state_maps(charset_descriptor* cs);

// ---------------------------------------------------------------------------
// Compiled descriptors and operation tables.

extern charset_descriptor wz_charset_bin;
extern charset_descriptor wz_charset_latin1;
extern charset_descriptor wz_charset_latin1_bin;
extern charset_descriptor wz_charset_latin1_german2_ci;

extern const charset_handler wz_charset_8bit_handler;
extern const collation_handler wz_collation_8bit_simple_ci_handler;
extern const collation_handler wz_collation_8bit_bin_handler;
extern const collation_handler wz_collation_binary_handler;
extern const collation_handler wz_collation_german2_ci_handler;

// ---------------------------------------------------------------------------
// Single-byte operations, shared by the tables of many sets.

int wz_cset_init_8bit(charset_descriptor* cs, wz_cs_alloc alloc);
uint32_t wz_mbcharlen_8bit(const charset_descriptor* cs, uint32_t first_byte);
uint32_t wz_numchars_8bit(const charset_descriptor* cs, const char* begin, const char* end);
uint32_t wz_charpos_8bit(const charset_descriptor* cs, const char* begin, const char* end,
                         uint32_t n);
uint32_t wz_well_formed_len_8bit(const charset_descriptor* cs, const char* begin,
                                 const char* end, uint32_t n);
uint32_t wz_lengthsp_8bit(const charset_descriptor* cs, const char* text, uint32_t length);
uint32_t wz_numcells_8bit(const charset_descriptor* cs, const char* begin, const char* end);
int wz_mb_wc_8bit(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                  const uchar* end);
int wz_wc_mb_8bit(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end);
void wz_caseup_str_8bit(const charset_descriptor* cs, char* text);
void wz_casedn_str_8bit(const charset_descriptor* cs, char* text);
void wz_caseup_8bit(const charset_descriptor* cs, char* text, uint32_t length);
void wz_casedn_8bit(const charset_descriptor* cs, char* text, uint32_t length);
void wz_fill_8bit(const charset_descriptor* cs, char* to, uint32_t length, int fill_char);
uint32_t wz_scan_8bit(const charset_descriptor* cs, const char* begin, const char* end,
                      int kind);

// Builds cs->tab_from_uni from cs->tab_to_uni; 0, or 1 when there is no
// Unicode map or memory ran out.
int create_fromuni(charset_descriptor* cs, wz_cs_alloc alloc);
// Makes max_sort_char the lowest byte with the highest weight (unless the
// current one already has that weight).
void set_max_sort_char(charset_descriptor* cs);

int wz_coll_init_simple(charset_descriptor* cs, wz_cs_alloc alloc);
int wz_strnncoll_simple(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length, bool b_is_prefix);
int wz_strnncollsp_simple(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length);
uint32_t wz_strnxfrm_simple(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                            const uchar* src, uint32_t src_length);
int wz_like_range_simple(const charset_descriptor* cs, const char* pattern,
                         uint32_t pattern_length, char escape, char w_one, char w_many,
                         uint32_t res_length, char* min_str, char* max_str,
                         uint32_t* min_length, uint32_t* max_length);
int wz_wildcmp_8bit(const charset_descriptor* cs, const char* text, const char* text_end,
                    const char* pattern, const char* pattern_end, int escape, int w_one,
                    int w_many);
int wz_strcasecmp_8bit(const charset_descriptor* cs, const char* s, const char* t);
uint32_t wz_instr_simple(const charset_descriptor* cs, const char* text, uint32_t text_length,
                         const char* pattern, uint32_t pattern_length, char_match* match,
                         uint32_t slots);
void wz_hash_sort_simple(const charset_descriptor* cs, const uchar* key, uint32_t length,
                         uint32_t* nr1, uint32_t* nr2);

// Byte-order collation operations (binary and every *_bin single-byte set).
int wz_coll_init_8bit_bin(charset_descriptor* cs, wz_cs_alloc alloc);
int wz_strnncoll_binary(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                        const uchar* b, uint32_t b_length, bool b_is_prefix);
int wz_strnncollsp_binary(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length);
int wz_strnncoll_8bit_bin(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                          const uchar* b, uint32_t b_length, bool b_is_prefix);
int wz_strnncollsp_8bit_bin(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                            const uchar* b, uint32_t b_length);
uint32_t wz_strnxfrm_bin(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                         const uchar* src, uint32_t src_length);
uint32_t wz_strnxfrm_8bit_bin(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                              const uchar* src, uint32_t src_length);
int wz_wildcmp_bin(const charset_descriptor* cs, const char* text, const char* text_end,
                   const char* pattern, const char* pattern_end, int escape, int w_one,
                   int w_many);
int wz_strcasecmp_bin(const charset_descriptor* cs, const char* s, const char* t);
uint32_t wz_instr_bin(const charset_descriptor* cs, const char* text, uint32_t text_length,
                      const char* pattern, uint32_t pattern_length, char_match* match,
                      uint32_t slots);
void wz_hash_sort_bin(const charset_descriptor* cs, const uchar* key, uint32_t length,
                      uint32_t* nr1, uint32_t* nr2);

// Conversions of the binary and latin1 sets.
int wz_mb_wc_bin(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                 const uchar* end);
int wz_wc_mb_bin(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end);
int wz_mb_wc_latin1(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                    const uchar* end);
int wz_wc_mb_latin1(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end);

// UCS-2: one 16-bit unit per character, high byte first.  Every code
// decodes; encoding keeps the low 16 bits of the code.
int wz_ucs2_uni(const charset_descriptor* cs, wz_wc_t* code, const uchar* pos,
                const uchar* end);
int wz_uni_ucs2(const charset_descriptor* cs, wz_wc_t code, uchar* pos, uchar* end);
// Kind WZ_SEQ_SPACES: the byte length of the space units (0x00 0x20) that
// begin the text; any other kind gives 0.
uint32_t wz_scan_ucs2(const charset_descriptor* cs, const char* begin, const char* end,
                      int kind);

// latin1_german2_ci: umlauts expand to two letters, the sharp s to SS.
int wz_strnncoll_latin1_de(const charset_descriptor* cs, const uchar* a, uint32_t a_length,
                           const uchar* b, uint32_t b_length, bool b_is_prefix);
int wz_strnncollsp_latin1_de(const charset_descriptor* cs, const uchar* a,
                             uint32_t a_length, const uchar* b, uint32_t b_length);
uint32_t wz_strnxfrm_latin1_de(const charset_descriptor* cs, uchar* dst, uint32_t dst_length,
                               const uchar* src, uint32_t src_length);
void wz_hash_sort_latin1_de(const charset_descriptor* cs, const uchar* key, uint32_t length,
                            uint32_t* nr1, uint32_t* nr2);
