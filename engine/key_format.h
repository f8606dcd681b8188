// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Keys: the expanded form in which keys are built, searched for, compared
// and returned, and the stored form of a key inside a key page.
//
// Expanded key (the key buffers of isam_info; keys built from rows or from
// search values).  The segments of the key definition in order, then the
// data pointer (as wide as the end segment's length, 2 to 4 bytes; coded as
// in engine/keypage_format.h), then, for a key taken from a node page, the
// child pointer:
//   segment without space packing   `length` bytes: the record's bytes at
//                                   `start`.  Numbers are little-endian,
//                                   signed or unsigned by type.  Text (type
//                                   1) is the collation's sort-key image of
//                                   as many bytes, unless the collation
//                                   orders by strnncoll (state
//                                   WZ_CS_STRNXFRM): then the text itself.
//   space-packed segment (flag 1)   1 byte n (at most `length`), then n
//                                   bytes: the field without its trailing
//                                   spaces (numeric text, type 7: without
//                                   its leading spaces; text: without the
//                                   collation's spaces, whole units 00 20
//                                   under UCS-2), text mapped as above.
// Its length with the data pointer: key_length when no segment is space
// packed (key flag 4 clear), else the sum of 1 + n per space-packed segment
// and `length` per other segment, plus the data pointer.
//
// A search value (nisam_rkey) holds the segments back to back, `length`
// bytes each, as in a row; a leading part of it builds a leading part of
// the expanded key whose missing bytes are zeros and has no data pointer.
//
// Stored key in a page of fixed-length keys (key flags 2 and 4 clear):
// exactly the expanded key, key_length bytes, then the child pointer on a
// node page.
//
// Stored key in a page of variable-length keys, segment by segment:
//   neither space- nor prefix-packed  `length` bytes
//   space-packed only                 n (0..127), then n bytes
//   prefix-packed (flag 2; the first segment, at most 127 bytes), by its
//   first byte b:
//     b < 0x80       stored whole: b bytes follow (space-packed: b is n;
//                    otherwise b is `length`)
//     b = 0x80       equal to the previous key's segment on the page
//     b = 0x80 + m   the first m bytes of the previous key's segment; then,
//                    space-packed, a count c and c bytes (a c above `length`
//                    reads as 0), otherwise `length` - m bytes
//   then the data pointer and, on a node page, the child pointer.
// The first key of a page never refers to a previous key, so a page of
// variable-length keys is expanded from its first key on.
//
// The decoders refuse (ISAM_E_INDEX_CRASHED) a key that runs past the
// page's used end, a stored length above the segment's, a prefix longer
// than the segment, a previous key whose count exceeds its segment, and a
// whole prefix-packed segment of another length than the segment's: what
// they expand never exceeds the key's expanded width, which open keeps
// within base.max_key_length.
//
// Built by: engine/key_format.cc, engine/key_pack.cc (the packed form of a
// key placed between two keys of a page), engine/key_compare.cc (key
// order).  Tested by: tests/engine/key_format_test.cc,
// tests/engine/key_format_spaces_test.cc, tests/engine/key_compare_test.cc,
// tests/engine/key_insert_test.cc, tests/engine/key_insert_model_test.cc.
// Measured by: bench/key_compare_bench.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

// Longest segment whose stored form can be space- or prefix-packed: its
// count shares a byte with the prefix mark 0x80.
inline constexpr uint32_t ISAM_MAX_PACKED_SEGMENT = 127;
// The prefix mark of a prefix-packed segment's first byte.
inline constexpr uint32_t ISAM_KEY_PREFIX_MARK = 0x80;
// A key buffer of this many bytes holds any key open accepts (the longest
// key, data pointer and child pointer included, of any table, compressed
// ones with their 2 bytes of allowance).
inline constexpr uint32_t ISAM_MAX_KEY_BUFFER = ISAM_MAX_KEY_LENGTH + 2;

// Bytes a numeric segment type compares (0 for text, binary and numeric
// text, which compare their segment's length).
uint32_t isam_keyseg_value_width(uint8_t type);
// True when a segment's length and flags suit its type: numbers are at
// least as long as their values, packing (space or prefix) is only on
// text, binary and numeric text of at most ISAM_MAX_PACKED_SEGMENT bytes.
// Creation refuses other segments and open takes them as damage.
bool isam_keyseg_is_sound(const isam_keyseg& seg);

// Builds the expanded key of index k from a row, with the data pointer of
// data-file position pos.  Returns its length, data pointer included.
uint32_t _nisam_make_key(isam_info* info, uint32_t k, uchar* key, const uchar* record,
                         wz_off_t pos);
// Builds the expanded search key of index k from a search value of
// `length` bytes (0, or more than the segments hold: all of them).  Returns
// 0 when the value covered every segment, else `length`: the length to
// search with.  No data pointer is stored; the bytes of the segments the
// value did not reach are zeros.
uint32_t _nisam_pack_key(isam_info* info, uint32_t k, uchar* key, const uchar* value,
                         uint32_t length);
// Writes the fields of index k's segments from the handle's current key
// (last_key) into record: a space-packed field gets its spaces back (at the
// end, numeric text at the front; text the collation's); text keeps its
// stored image.
void _nisam_put_key_in_record(isam_info* info, uint32_t k, uchar* record);

// Expands the stored key at *cursor (child_width bytes of child pointer
// behind it, 0 on a leaf) into key, against the key already there (the
// previous key of the page), and moves the cursor past it.  Reads nothing
// at or past page_end.  Returns the key's length without the child pointer
// (the child pointer is copied behind it), or 0 with wz_errno 126 for a key
// the decoder refuses.  _nisam_get_key serves variable-length keys,
// _nisam_get_static_key fixed-length ones.
uint32_t _nisam_get_key(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                        const uchar* page_end, uchar* key);
uint32_t _nisam_get_static_key(isam_keydef* keydef, uint32_t child_width, uchar** cursor,
                               const uchar* page_end, uchar* key);
// The length of an expanded key, data pointer included (a space-packed
// count is taken at most as its segment's length).
uint32_t _nisam_keylength(const isam_keydef* keydef, const uchar* key);
// Copies an expanded key (_nisam_keylength bytes); returns the end of the
// copy.
uchar* _nisam_move_key(const isam_keydef* keydef, uchar* to, const uchar* from);

// How one key is stored between its neighbours in a page of keys whose
// first segment is prefix-packed, and how the key after it changes:
// filled by _nisam_get_pack_key_length, carried out by _nisam_store_key.
// Prefix bytes are 0 (stored whole), ISAM_KEY_PREFIX_MARK (the previous
// key's segment) or the mark plus the bytes kept from the previous key.
struct key_pack_temp {
  uint32_t new_prefix;        // prefix byte of the new key
  uint32_t new_count;         // the new key's own first-segment bytes behind it
  uint32_t next_prefix;       // the next key's new prefix byte when it now shares
                              // more with the new key (0: none)
  uint32_t next_count;        // its new count or whole-length byte, or its first
                              // byte when its head does not change
  uint32_t new_size;          // bytes the new key takes, child pointer included
  uint32_t next_take_prefix;  // the next key's prefix byte when it takes bytes of
                              // the previous key (0: it is then stored whole)
  uint32_t next_taken;        // bytes the next key takes from the previous key
  const uchar* new_bytes;     // the new key's bytes to copy, behind its prefix
  const uchar* next_bytes;    // the bytes the next key takes from the previous key
  uint32_t has_next;          // a next key's head is to be written
};

// Works out how `key` (expanded, with a child pointer of child_width bytes
// behind it) is stored at a place of a page between `previous` (expanded;
// null: the page's first key) and the stored key at `next` (null: the end
// of the page), and how the next key's head is re-encoded against it.
// Returns the page's growth: the new key's size plus the change of the
// next key's size (negative when the next key shrinks by more).  Reads the
// next key's head and own first-segment bytes, which a page search has
// already decoded within the page; a next key that claims bytes of a
// missing previous key (a damaged first key) takes zeros for them.
// Without prefix packing the key is stored as it is and the next key does
// not change.
int _nisam_get_pack_key_length(const isam_keydef* keydef, uint32_t child_width, const uchar* next,
                               const uchar* previous, const uchar* key, key_pack_temp* temp);
// Writes what _nisam_get_pack_key_length worked out at `at`: the new key
// and, when there is a next key, its new head; the rest of the next key is
// already in place when the page was moved by the returned growth.
void _nisam_store_key(const isam_keydef* keydef, uchar* at, const key_pack_temp* temp);

// search_flags: how a key search or comparison treats the searched key.
// The stored key is compared against the searched one; "before" and
// "after" are in index order.
//   FIND         an equal key (or leading part) matches; data pointers are
//                not compared
//   NOT_EQUAL    an equal key counts as before the searched one (with
//                BIGGER) or after it
//   SAME         equal keys are ordered by their data pointers
//   BIGGER       the searched position is after the searched key
//   SMALLER      the searched position is before it
//   KEEP_BUFFER  pages are read into the handle's page_buffer
//   LAST         every equal key counts as before: finds the last of them
inline constexpr uint32_t ISAM_SF_FIND = 0x001;
inline constexpr uint32_t ISAM_SF_NOT_EQUAL = 0x002;
inline constexpr uint32_t ISAM_SF_SAME = 0x004;
inline constexpr uint32_t ISAM_SF_BIGGER = 0x008;
inline constexpr uint32_t ISAM_SF_SMALLER = 0x010;
inline constexpr uint32_t ISAM_SF_KEEP_BUFFER = 0x020;
inline constexpr uint32_t ISAM_SF_LAST = 0x100;

// Key order.  Compares key a (the stored key: of a
// page, or the current key) with key b (the searched key), both expanded,
// segment by segment from `seg` (a key definition's first segment) over
// key_length bytes of the segments' widths (0: the whole key), and then, by
// search_flags, by their data pointers.  Negative, 0 or positive as a sorts
// before, with or after b.  Text and binary segments give the difference of
// their first unequal bytes, or of their space-packed counts; numbers -1, 0
// or 1.  Without ISAM_SF_FIND, ISAM_SF_NOT_EQUAL and ISAM_SF_LAST the whole
// key is compared, whatever key_length says.
int _nisam_key_cmp(const isam_keyseg* seg, const uchar* a, const uchar* b, uint32_t key_length,
                   uint32_t search_flags);
// The same order by the one loop that handles every segment type, without
// the fast path _nisam_key_cmp takes for byte and unsigned segments: the
// two give equal results for all keys (held by the differential test).
int isam_key_cmp_general(const isam_keyseg* seg, const uchar* a, const uchar* b,
                         uint32_t key_length, uint32_t search_flags);
