// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The head of a compressed data file: the 32-byte header, the field
// descriptions and the Huffman trees.  Encoders and validating decoders.
//
// Header (offset 0; integers little-endian):
//   0   4  magic FE FE 06 01 (nisam_pack_file_magic)
//   4   4  header length: the offset of the first row
//   8   4  shortest row (bytes of its bit string)
//  12   4  longest row
//  16   4  tree elements: the leaves of all trees together
//  20   4  value bytes: the distinct-value bytes of all value trees
//  24   2  number of trees
//  26   1  width of each row's length prefix, 1 to 3
//  27   1  data-pointer width for the table's keys, 2 to 4
//  28   4  zero, not read
//
// From offset 32 a bit stream, most significant bit first (loaded as
// big-endian words).  To align is to go on at the next byte boundary.
//
// Field descriptions, one per field in record order:
//   4 bits  base type: 0 normal, 1 end space, 2 pre space, 3 skip zero,
//           5 constant, 6 distinct values, 7 zero
//   4 bits  pack flags: 1 a space count only when a leading bit says so,
//           2 a leading bit marks an all-space field, 4 trailing zero bytes
//           are cut
//   4 bits  width of a stored space count; with pack flag 4 the number of
//           trailing zero bytes cut
//   t bits  number of the field's tree, from 0; t = max_bit(trees - 1)
//           (1 for 0 or 1 trees)
// then align.  Then one tree after the other:
//   1 bit   kind: 0 byte tree, 1 value tree
//   byte tree:  8 bits smallest byte, 9 bits elements (2..256)
//   value tree: 15 bits elements (at least 1), 16 bits value bytes
//   5 bits  leaf bits, 5 bits offset bits
//   2 x elements - 2 entries, in pairs (left, right) per inner node, the
//           root's pair first: bit 1 + offset bits = a link to the pair that
//           starts `offset` entries after the link; bit 0 + leaf bits = a
//           leaf (byte trees: the byte less the smallest; value trees: the
//           value's number)
//   align; value trees: then the value bytes, byte for byte.
// The header length is the byte after the last tree.  Nothing lies
// between it and the first row.
//
// The decoders refuse (127) what breaks this layout or could not index
// what it describes: a wrong magic; a header length below 32 or past the
// file; a prefix width outside 1-3 or a pointer width outside 2-4; a
// longest row the prefix cannot state, or a shortest one above it (the
// rows left in the file do not bound the longest: a repair keeps the
// header and may keep only shorter rows, or none); counts of trees,
// elements or value bytes that the header's bytes cannot carry; element or
// value-byte totals of the trees above the header's; a tree of too few or
// too many elements; a link that does not lead forward to a pair start
// inside its tree, a pair reached twice or never, a leaf outside the byte
// range or the tree's values; value bytes past the stream; a stream that
// does not end exactly at the header length; a field with a pack flag
// other than 1, 2 and 4, whose type has no decoder, whose tree number is
// not below the tree count, whose tree is not of the kind its type needs,
// whose value tree cannot hold its values, or whose zero count passes its
// length.
//
// Built by: engine/pack_header_format.cc.  Tested by:
// tests/engine/pack_info_test.cc (against the independent encoder of
// tests/support/pack_encoder.h), fuzz/pack_info_fuzz.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam_records.h"

inline constexpr uchar nisam_pack_file_magic[4] = {0xFE, 0xFE, 0x06, 0x01};
inline constexpr size_t ISAM_PACK_HEADER_LENGTH = 32;

// base types and pack flags of a field description.
inline constexpr uint32_t ISAM_PACK_FLAG_SELECTED = 1;   // space count only after a 1 bit
inline constexpr uint32_t ISAM_PACK_FLAG_SPACE = 2;      // leading bit: all spaces
inline constexpr uint32_t ISAM_PACK_FLAG_ZERO_FILL = 4;  // trailing zero bytes cut
// Byte trees have 2 to 256 elements; value trees at least one.
inline constexpr uint32_t ISAM_PACK_MAX_BYTE_ELEMENTS = 256;
// Scratch entries of a byte tree's flat table: 2 x 256 - 2, rounded.
inline constexpr size_t ISAM_PACK_TREE_SCRATCH = 512;
// A decoding-table entry with this bit is a leaf.
inline constexpr uint16_t ISAM_PACK_LEAF = 0x8000;

struct packed_file_header {
  uint32_t header_length;
  uint32_t min_row;
  uint32_t max_row;
  uint32_t elements;
  uint32_t value_bytes;
  uint16_t trees;
  uint8_t prefix_bytes;
  uint8_t pointer_bytes;
};

struct packed_field_info {
  uint32_t base_type;
  uint32_t pack_flags;
  uint32_t space_length_bits;  // or the zero count with ISAM_PACK_FLAG_ZERO_FILL
  uint32_t tree;               // from 0
};

// A tree's stored parameters.
struct packed_tree_info {
  uint32_t value_tree;    // kind bit
  uint32_t min_byte;      // byte trees
  uint32_t elements;
  uint32_t value_bytes;   // value trees
  uint32_t leaf_bits;
  uint32_t offset_bits;
};

// A bit writer into a caller's buffer (the encoders' output).  Bits past
// the capacity are dropped and set `overflow`.
struct isam_pack_bit_writer {
  uchar* buffer;
  size_t capacity;  // bytes
  uint64_t bits;    // bits written so far
  bool overflow;
};
void isam_pack_bits_init(isam_pack_bit_writer* writer, uchar* buffer, size_t capacity);
// Appends the low `count` (0..32) bits of value, most significant first.
void isam_pack_bits_write(isam_pack_bit_writer* writer, uint32_t value, uint32_t count);
// Pads with zero bits to a byte; returns the bytes written.
size_t isam_pack_bits_align(isam_pack_bit_writer* writer);

// Bits of a field's tree number for `trees` trees.
uint32_t isam_pack_tree_number_bits(uint32_t trees);

// The 32-byte header.  The decoder validates it against the data file's
// length (0 or 127).
void isam_pack_header_encode(const packed_file_header& header, uchar* to);
int isam_pack_header_decode(const uchar* from, uint64_t file_length,
                            packed_file_header* header);

// One field description (no alignment; the caller aligns after the last).
void isam_pack_field_encode(isam_pack_bit_writer* writer, const packed_field_info& field,
                            uint32_t tree_bits);
void isam_pack_field_decode(unpack_bit_buffer* bits, uint32_t tree_bits,
                            packed_field_info* field);
// Whether a field of `length` record bytes may be decoded as described with
// the given tree: 0 or 127.
int isam_pack_field_check(const packed_field_info& field, uint32_t length,
                          const packed_tree_info& tree);

// One tree.  `entries` are in the decoding-table form: a link holds its
// offset, a leaf ISAM_PACK_LEAF | its byte or value number.  The encoder writes
// the tree's entries as given (2 x elements - 2 of them) and, for a value
// tree, its value bytes.
void isam_pack_tree_encode(isam_pack_bit_writer* writer, const packed_tree_info& tree,
                           const uint16_t* entries, const uchar* values);
// Decodes one tree in two steps, so that the caller can choose where its
// entries go.  The head: its parameters, checked against what the header's
// totals leave for it (elements_left, value_bytes_left).  The body: its
// 2 x elements - 2 entries into `entries` (room for that many) in the
// decoding-table form, checked; then aligns and, for a value tree, copies
// its value bytes to `values` and moves the reader past them.  0 or 127.
int isam_pack_tree_head_decode(unpack_bit_buffer* bits, uint32_t elements_left,
                               uint32_t value_bytes_left, packed_tree_info* tree);
int isam_pack_tree_body_decode(unpack_bit_buffer* bits, const packed_tree_info& tree,
                               uint16_t* entries, uchar* values);
// After the last tree: 0 when the stream ended exactly at its end, else 127.
int isam_pack_stream_end_check(const unpack_bit_buffer* bits);
