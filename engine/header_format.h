// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The index-file header on disk: encoders and validating decoders.
//
// All integers are little-endian; a field of width 3 holds the low three
// bytes of its value.  Positions and lengths are unsigned 32-bit; all ones
// means "none" in roots and links.
//
// File header (offsets 0..15 of the index file; also the first 16 bytes of
// the state block):
//   0   3  magic FE FE 05
//   3   1  format_version: 1, 2 or 3 (creation writes 2)
//   4   2  options (table_options)
//   6   2  header_length: state, base, key and field definitions
//   8   2  state_length (creation: 200)
//  10   2  base_length (creation: 156)
//  12   2  base_pos (creation: 512)
//  14   2  unused, 0
//
// State block (offsets 0..199; 200..511 are zero after creation):
//   0  16  file header
//  16   4  records              20   4  deleted
//  24   4  delete_link          28   4  key_file_length
//  32   4  data_file_length     36   4  split
//  40   4  empty_bytes          44   4  writer_pid
//  48   4  writer_count         52   4  writer_stamp
//  56  64  key_root, 16 x 4    120  64  key_free, 16 x 4
// 184   8  unused, 0           192   4  create_version
// 196   4  keys_in_use (a stored state of 196 bytes or less has none: the
//          decoded value is then 0 and open takes base.keys)
//
// Base block (156 bytes at base_pos):
//   0   4  key_start            4   4  max_records
//   8   4  reserved_records    12   4  max_packed_length
//  16   4  max_data_file_length 20  4  max_key_file_length
//  24   4  record_length       28   4  options
//  32   4  packed_record_length 36  4  min_packed_length
//  40   4  min_block_length    44   4  data_pointer_bytes
//  48   4  child_pointer_bytes 52   4  keys
//  56   4  blobs               60   4  max_block_length
//  64   4  max_key_length      68   4  fields
//  72   4  flag_bytes (copy)   76   4  flag_bytes
//  80   4  create_time         84   4  check_time
//  88  64  rows_per_key, 16 x 4
// 152   4  sort_key (a stored base of 152 bytes or less has none: 0xFFFF)
//
// Key definitions follow at base_pos + base_length (the stored length).  Per
// index, 10 bytes, then segment_count + 1 segments of 6 bytes:
//   0   1  flag (key_flags)     1   1  segment_count
//   2   2  block_length         4   2  key_length
//   6   2  min_length           8   2  max_length
// Segment:
//   0   1  type (0 ends the list; its length is the data-pointer width)
//   1   1  flag (key_seg_flags)
//   2   2  start                4   2  length
// Field definitions follow the key definitions, 4 bytes per field:
//   0   2  type (field_type, signed)
//   2   2  length (a blob: the width of its length bytes)
//
// The decoders refuse (ISAM_E_INDEX_CRASHED) what the records' invariants
// in engine/nisam_records.h exclude; nothing outside this file knows an
// offset.
//
// Built by: engine/header_format.cc.  Tested by:
// tests/engine/open_close_test.cc, tests/engine/create_test.cc (both against
// an independent codec), fuzz/nisam_open_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_records.h"

// The file magic: three fixed bytes, then the format version creation
// writes.  Versions 1 to 3 open alike.
inline constexpr uchar nisam_file_magic[4] = {0xFE, 0xFE, 0x05, 0x02};
inline constexpr size_t ISAM_FILE_HEADER_LENGTH = 16;
inline constexpr size_t ISAM_STATE_LENGTH = 200;
// The stored state of this length or less ends before keys_in_use.
inline constexpr size_t ISAM_STATE_LENGTH_NO_KEYS_IN_USE = 196;
// Where creation puts the base block: the state and its zero padding.
inline constexpr size_t ISAM_STATE_AREA = 512;
inline constexpr size_t ISAM_BASE_LENGTH = 156;
// The stored base of this length or less ends before sort_key.
inline constexpr size_t ISAM_BASE_LENGTH_NO_SORT_KEY = 152;
inline constexpr size_t ISAM_KEYDEF_LENGTH = 10;
inline constexpr size_t ISAM_KEYSEG_LENGTH = 6;
inline constexpr size_t ISAM_RECINFO_LENGTH = 4;
// The sort key of a base that has none.
inline constexpr uint32_t ISAM_NO_SORT_KEY = 0xFFFF;

// The header length of a table: state area, base, key and field
// definitions (segments: the keys' segments without their end segments).
constexpr uint64_t isam_header_length(uint64_t keys, uint64_t segments, uint64_t fields) {
  return ISAM_STATE_AREA + ISAM_BASE_LENGTH + keys * (ISAM_KEYDEF_LENGTH + ISAM_KEYSEG_LENGTH) +
         segments * ISAM_KEYSEG_LENGTH + fields * ISAM_RECINFO_LENGTH;
}

// File header: 16 bytes.  The decoder checks the magic and the version
// (ISAM_E_INDEX_CRASHED) and then the options (ISAM_E_UNSUPPORTED), in that
// order; it returns 0 when the header may be opened.
void isam_file_header_encode(const isam_file_header& header, uchar* to);
int isam_file_header_decode(const uchar* from, isam_file_header* header);

// State block: the encoder writes ISAM_STATE_LENGTH bytes, the file header
// included (from state.header).  The decoder reads the first
// min(length, ISAM_STATE_LENGTH) bytes as if the rest were zeros; it leaves
// state->header alone (the file header is decoded once, on its own).
void isam_state_encode(const isam_state& state, uchar* to);
void isam_state_decode(const uchar* from, size_t length, isam_state* state);

// Base block: ISAM_BASE_LENGTH bytes.  The decoder reads the first
// min(length, ISAM_BASE_LENGTH) bytes as if the rest were zeros, and gives
// sort_key ISAM_NO_SORT_KEY when length is ISAM_BASE_LENGTH_NO_SORT_KEY or
// less.
void isam_base_encode(const isam_base& base, uchar* to);
void isam_base_decode(const uchar* from, size_t length, isam_base* base);

// The fixed parts of the definitions.  The keydef codec moves the 10 bytes
// only (not the segments or the operations).
void isam_keydef_encode(const isam_keydef& keydef, uchar* to);
void isam_keydef_decode(const uchar* from, isam_keydef* keydef);
void isam_keyseg_encode(const isam_keyseg& seg, uchar* to);
void isam_keyseg_decode(const uchar* from, isam_keyseg* seg);
void isam_recinfo_encode(const isam_recinfo& field, uchar* to);
void isam_recinfo_decode(const uchar* from, isam_recinfo* field);

// Checks that the state and base blocks lie inside header_length.  0 or
// ISAM_E_INDEX_CRASHED.
int isam_check_layout(const isam_file_header& header);

// The parts of the base block that a checker rewrites in place: the
// creation and check times, the rows per key of the keys in use, the sort
// key.
enum class isam_base_part : uint8_t { kTimes, kRowsPerKey, kSortKey };
// Bytes the longest part takes (the rows per key of every key).
inline constexpr size_t ISAM_BASE_PART_MAX = 4 * ISAM_MAX_KEYS;
// Encodes one part of the base as the file holds it (kRowsPerKey: of the
// first `keys` keys, at most ISAM_MAX_KEYS) into `to`, and its position in
// the index file (after header.base_pos) into *pos.  Returns its length,
// or 0 when the stored base (header.base_length) ends before the part
// does: a writer must then leave the file alone, or it would overwrite
// the key definitions behind a shorter base.
size_t isam_base_part_encode(const isam_file_header& header, const isam_base& base,
                             isam_base_part part, uint32_t keys, uchar* to, wz_off_t* pos);

// Checks the decoded base block: keys, pointer widths, record length,
// key_start (a multiple of nisam_block_size, not inside the header), block
// length, blob and flag-byte counts, packed_record_length (at most
// record_length + flag_bytes; uncompressed tables also at least that less
// the blob slots), and that the fixed parts of the key
// and field definitions fit between base_pos + base_length and
// header_length (so that no allocation sized from the counts can outgrow
// the header).  0 or ISAM_E_INDEX_CRASHED.  max_key_length's own limit
// (ISAM_E_KEY_TOO_LONG) is the caller's, before this check.
int isam_check_base(const isam_base& base, const isam_file_header& header);

// Whether a key definition (segments and end segment filled) fits the key
// buffers of max_key_length bytes: its stored lengths and the key as built
// from its segments (a length byte more per space-packed segment) with a
// data pointer of the wider of its end segment's and the base's, each with a
// child pointer behind.
bool isam_key_fits(const isam_keydef& keydef, const isam_base& base);

// Decodes the key and field definitions that start at `pos` of a header of
// header_length bytes into keydefs (base.keys), fields (base.fields, then an
// FT_END element) and blobs (base.blobs), checking each against the base
// and the header's end.  Each key must be as creation makes it: segments
// inside the record that suit their types (isam_keyseg_is_sound), an end
// segment of the base's data-pointer width, key_length the sum of the
// segments and that width, flag ISAM_KEY_SPACE_PACKED when a segment is
// space-packed, and buffers it fits (isam_key_fits).  The operations and
// the compressed part of the fields are cleared.  0 or
// ISAM_E_INDEX_CRASHED.
int isam_decode_definitions(const uchar* header, size_t header_length, size_t pos,
                            const isam_base& base, isam_keydef* keydefs, isam_recinfo* fields,
                            isam_blob* blobs);

// Encodes a whole header of state.header.header_length bytes into `to`:
// the state (state.header.state_length bytes, at most ISAM_STATE_LENGTH),
// zeros up to base_pos, the base, the key definitions with their segment
// lists (each ended by its end segment) and the field definitions.  The
// layout fields of state.header must describe a header that fits (as
// isam_header_length gives for creation).
void isam_header_encode(const isam_state& state, const isam_base& base, const isam_keydef* keydefs,
                        const isam_recinfo* fields, uchar* to);

// Decodes the first share->state_length bytes of a state block read from
// the index file into share->state (the file header in memory is kept),
// with the rules every reader of the state follows: a stored state of 196
// bytes or less keeps all keys in use; keys_in_use above base.keys (a
// damaged counter) is taken as base.keys.
void _nisam_decode_state(isam_share* share, const uchar* image);
