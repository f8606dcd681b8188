// The compressed file's header, field descriptions and trees (layout in
// engine/pack_header_format.h).
#include "engine/pack_header_format.h"

#include <bitset>
#include <cstring>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/pack_bits.h"
#include "runtime/wz_byteorder.h"

namespace {

// Header.
constexpr size_t kMagic = 0;
constexpr size_t kHeaderLength = 4;
constexpr size_t kMinRow = 8;
constexpr size_t kMaxRow = 12;
constexpr size_t kElements = 16;
constexpr size_t kValueBytes = 20;
constexpr size_t kTrees = 24;
constexpr size_t kPrefixBytes = 26;
constexpr size_t kPointerBytes = 27;
constexpr size_t kUnused = 28;

constexpr uint32_t kMinPrefix = 1, kMaxPrefix = 3;
constexpr uint32_t kMinPointer = 2, kMaxPointer = 4;

// Field description.
constexpr uint32_t kTypeBits = 4;
constexpr uint32_t kFlagBits = 4;
constexpr uint32_t kSpaceLengthBits = 4;
constexpr uint32_t kKnownFlags =
    ISAM_PACK_FLAG_SELECTED | ISAM_PACK_FLAG_SPACE | ISAM_PACK_FLAG_ZERO_FILL;

// Tree.
constexpr uint32_t kMinByteBits = 8;
constexpr uint32_t kByteElementBits = 9;
constexpr uint32_t kValueElementBits = 15;
constexpr uint32_t kValueByteBits = 16;
constexpr uint32_t kLeafBitsBits = 5;
constexpr uint32_t kOffsetBitsBits = 5;
// The least bytes a tree takes: a byte tree's 28 parameter bits and two
// one-bit entries, aligned.  A tree of n elements takes at least 2n bits.
constexpr uint64_t kLeastTreeBytes = 4;
constexpr uint64_t kElementsPerByte = 4;
// A link is a distance below 2^15 (bit 15 marks leaves).
constexpr uint32_t kMaxLink = 0x7FFF;
// Pairs of the largest value tree: (2 x 32767 - 2) / 2.
constexpr size_t kMaxPairs = 32768;
constexpr uint32_t kLastByte = 0xFF;

constexpr uint32_t kTypeNormal = 0, kTypeSkipZero = 3, kTypeConstant = 5, kTypeValues = 6,
                   kTypeZero = 7;

}  // namespace

void isam_pack_bits_init(isam_pack_bit_writer* writer, uchar* buffer, size_t capacity) {
  *writer = isam_pack_bit_writer{buffer, capacity, 0, false};
  memset(buffer, 0, capacity);
}

void isam_pack_bits_write(isam_pack_bit_writer* writer, uint32_t value, uint32_t count) {
  for (uint32_t i = count; i-- > 0; writer->bits++) {
    uint64_t byte = writer->bits / 8;
    if (byte >= writer->capacity) {
      writer->overflow = true;
      continue;
    }
    if (value >> i & 1) writer->buffer[byte] |= static_cast<uchar>(0x80 >> (writer->bits % 8));
  }
}

size_t isam_pack_bits_align(isam_pack_bit_writer* writer) {
  writer->bits = (writer->bits + 7) / 8 * 8;
  return static_cast<size_t>(writer->bits / 8);
}

uint32_t isam_pack_tree_number_bits(uint32_t trees) { return max_bit(trees ? trees - 1 : 0); }

void isam_pack_header_encode(const packed_file_header& header, uchar* to) {
  memcpy(to + kMagic, nisam_pack_file_magic, sizeof nisam_pack_file_magic);
  wz_store_le4(to + kHeaderLength, header.header_length);
  wz_store_le4(to + kMinRow, header.min_row);
  wz_store_le4(to + kMaxRow, header.max_row);
  wz_store_le4(to + kElements, header.elements);
  wz_store_le4(to + kValueBytes, header.value_bytes);
  wz_store_le2(to + kTrees, header.trees);
  wz_store_le1(to + kPrefixBytes, header.prefix_bytes);
  wz_store_le1(to + kPointerBytes, header.pointer_bytes);
  wz_store_le4(to + kUnused, 0);
}

int isam_pack_header_decode(const uchar* from, uint64_t file_length,
                            packed_file_header* header) {
  if (memcmp(from + kMagic, nisam_pack_file_magic, sizeof nisam_pack_file_magic) != 0)
    return ISAM_E_DATA_CRASHED;
  header->header_length = wz_load_le4(from + kHeaderLength);
  header->min_row = wz_load_le4(from + kMinRow);
  header->max_row = wz_load_le4(from + kMaxRow);
  header->elements = wz_load_le4(from + kElements);
  header->value_bytes = wz_load_le4(from + kValueBytes);
  header->trees = static_cast<uint16_t>(wz_load_le2(from + kTrees));
  header->prefix_bytes = static_cast<uint8_t>(wz_load_le1(from + kPrefixBytes));
  header->pointer_bytes = static_cast<uint8_t>(wz_load_le1(from + kPointerBytes));

  if (header->header_length < ISAM_PACK_HEADER_LENGTH || header->header_length > file_length)
    return ISAM_E_DATA_CRASHED;
  if (header->prefix_bytes < kMinPrefix || header->prefix_bytes > kMaxPrefix ||
      header->pointer_bytes < kMinPointer || header->pointer_bytes > kMaxPointer)
    return ISAM_E_DATA_CRASHED;
  // Rows: what the prefix can state (below 16 MiB, which bounds the row
  // buffers).  Not what the rest of the file holds: a repair copies the
  // header as it is and keeps only the rows that still decode, so the
  // longest row may be longer than every row left, or than the file's
  // closing zero bytes when none is left.
  uint64_t prefix_limit = uint64_t{1} << (8 * header->prefix_bytes);
  if (header->min_row > header->max_row || header->max_row >= prefix_limit)
    return ISAM_E_DATA_CRASHED;
  // Counts that size allocations: no more than the stream can carry.
  uint64_t stream = header->header_length - ISAM_PACK_HEADER_LENGTH;
  if (header->trees * kLeastTreeBytes > stream || header->elements > kElementsPerByte * stream ||
      header->value_bytes > stream)
    return ISAM_E_DATA_CRASHED;
  return 0;
}

void isam_pack_field_encode(isam_pack_bit_writer* writer, const packed_field_info& field,
                            uint32_t tree_bits) {
  isam_pack_bits_write(writer, field.base_type, kTypeBits);
  isam_pack_bits_write(writer, field.pack_flags, kFlagBits);
  isam_pack_bits_write(writer, field.space_length_bits, kSpaceLengthBits);
  isam_pack_bits_write(writer, field.tree, tree_bits);
}

void isam_pack_field_decode(unpack_bit_buffer* bits, uint32_t tree_bits,
                            packed_field_info* field) {
  field->base_type = get_bits(bits, kTypeBits);
  field->pack_flags = get_bits(bits, kFlagBits);
  field->space_length_bits = get_bits(bits, kSpaceLengthBits);
  field->tree = get_bits(bits, tree_bits);
}

int isam_pack_field_check(const packed_field_info& field, uint32_t length,
                          const packed_tree_info& tree) {
  // The writer sets no other flag: one more says the description is
  // damaged, and rows decoded with it would come out wrong.
  if (field.pack_flags & ~kKnownFlags) return ISAM_E_DATA_CRASHED;
  switch (field.base_type) {
    case kTypeNormal:
    case 1:
    case 2:
    case kTypeSkipZero: {
      if (tree.value_tree) return ISAM_E_DATA_CRASHED;
      // The decoders that cut trailing zeros: skip zero with flag 4, and a
      // normal field with flag 4 unless flag 2 chose the all-space decoder.
      bool zero_fill =
          (field.pack_flags & ISAM_PACK_FLAG_ZERO_FILL) &&
          (field.base_type == kTypeSkipZero ||
           (field.base_type == kTypeNormal && !(field.pack_flags & ISAM_PACK_FLAG_SPACE)));
      if (zero_fill && field.space_length_bits > length) return ISAM_E_DATA_CRASHED;
      return 0;
    }
    case kTypeConstant:
      return tree.value_tree && tree.elements >= 1 && tree.value_bytes >= length
                 ? 0
                 : ISAM_E_DATA_CRASHED;
    case kTypeValues:
      return tree.value_tree && tree.elements >= 2 &&
                     uint64_t{tree.elements} * length <= tree.value_bytes
                 ? 0
                 : ISAM_E_DATA_CRASHED;
    case kTypeZero:
      return 0;
    default:
      return ISAM_E_DATA_CRASHED;
  }
}

void isam_pack_tree_encode(isam_pack_bit_writer* writer, const packed_tree_info& tree,
                           const uint16_t* entries, const uchar* values) {
  isam_pack_bits_write(writer, tree.value_tree, 1);
  if (tree.value_tree) {
    isam_pack_bits_write(writer, tree.elements, kValueElementBits);
    isam_pack_bits_write(writer, tree.value_bytes, kValueByteBits);
  } else {
    isam_pack_bits_write(writer, tree.min_byte, kMinByteBits);
    isam_pack_bits_write(writer, tree.elements, kByteElementBits);
  }
  isam_pack_bits_write(writer, tree.leaf_bits, kLeafBitsBits);
  isam_pack_bits_write(writer, tree.offset_bits, kOffsetBitsBits);
  uint32_t count = tree.elements ? 2 * tree.elements - 2 : 0;
  for (uint32_t p = 0; p < count; p++) {
    if (entries[p] & ISAM_PACK_LEAF) {
      uint32_t leaf = entries[p] & ~uint32_t{ISAM_PACK_LEAF};
      isam_pack_bits_write(writer, 0, 1);
      isam_pack_bits_write(writer, tree.value_tree ? leaf : leaf - tree.min_byte, tree.leaf_bits);
    } else {
      isam_pack_bits_write(writer, 1, 1);
      isam_pack_bits_write(writer, entries[p], tree.offset_bits);
    }
  }
  isam_pack_bits_align(writer);
  if (tree.value_tree)
    for (uint32_t i = 0; i < tree.value_bytes; i++) isam_pack_bits_write(writer, values[i], 8);
}

int isam_pack_tree_head_decode(unpack_bit_buffer* bits, uint32_t elements_left,
                               uint32_t value_bytes_left, packed_tree_info* tree) {
  *tree = packed_tree_info{};
  tree->value_tree = get_bit(bits);
  if (tree->value_tree) {
    tree->elements = get_bits(bits, kValueElementBits);
    tree->value_bytes = get_bits(bits, kValueByteBits);
    if (tree->elements < 1 || tree->value_bytes > value_bytes_left) return ISAM_E_DATA_CRASHED;
  } else {
    tree->min_byte = get_bits(bits, kMinByteBits);
    tree->elements = get_bits(bits, kByteElementBits);
    if (tree->elements < 2 || tree->elements > ISAM_PACK_MAX_BYTE_ELEMENTS)
      return ISAM_E_DATA_CRASHED;
  }
  tree->leaf_bits = get_bits(bits, kLeafBitsBits);
  tree->offset_bits = get_bits(bits, kOffsetBitsBits);
  if (tree->elements > elements_left || bits->error) return ISAM_E_DATA_CRASHED;
  return 0;
}

int isam_pack_tree_body_decode(unpack_bit_buffer* bits, const packed_tree_info& tree,
                               uint16_t* entries, uchar* values) {
  const uint32_t count = 2 * tree.elements - 2;
  std::bitset<kMaxPairs> reached;
  uint32_t links = 0;
  for (uint32_t p = 0; p < count; p++) {
    if (get_bit(bits)) {
      // A link: forward to the start of a pair inside the tree, and the
      // only link to that pair.
      uint32_t offset = get_bits(bits, tree.offset_bits);
      uint64_t target = uint64_t{p} + offset;
      if (offset == 0 || offset > kMaxLink || target % 2 != 0 || target + 1 >= count ||
          reached[target / 2])
        return ISAM_E_DATA_CRASHED;
      reached[target / 2] = true;
      links++;
      entries[p] = static_cast<uint16_t>(offset);
    } else {
      uint64_t leaf = get_bits(bits, tree.leaf_bits);
      if (tree.value_tree ? leaf >= tree.elements : tree.min_byte + leaf > kLastByte)
        return ISAM_E_DATA_CRASHED;
      entries[p] =
          static_cast<uint16_t>(ISAM_PACK_LEAF | (tree.value_tree ? leaf : tree.min_byte + leaf));
    }
  }
  // Every inner pair but the root's is reached once: n - 2 links, n leaves.
  if (links + 2 != tree.elements && count > 0) return ISAM_E_DATA_CRASHED;
  if (bits->error) return ISAM_E_DATA_CRASHED;
  align_bit_buffer(bits);
  if (tree.value_tree) {
    size_t start = bit_buffer_byte_pos(bits);
    if (start > bits->end || bits->end - start < tree.value_bytes) return ISAM_E_DATA_CRASHED;
    if (tree.value_bytes) memcpy(values, bits->data + start, tree.value_bytes);
    bits->pos = start + tree.value_bytes;
    bits->bits_left = 0;
    bits->current_word = 0;
  }
  return 0;
}

int isam_pack_stream_end_check(const unpack_bit_buffer* bits) {
  return !bits->error && bit_buffer_byte_pos(bits) == bits->end ? 0 : ISAM_E_DATA_CRASHED;
}
