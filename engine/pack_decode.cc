// Decoding a compressed row into a record: one decoder per field, chosen
// when the table was opened (get_unpack_function), over the handle's bit
// reader.  Nothing here allocates; the trees were checked at open
// (engine/nisam_pack.h), so every walk ends at a leaf, and the reader never
// loads outside the row (engine/pack_bits.h).
//
// A decoder that meets a count larger than its field, or a reader that ran
// past the row, sets the reader's error flag and decodes nothing more of
// the field; the row then fails as a whole.
#include <cstring>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/pack_bits.h"
#include "engine/pack_header_format.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uchar kSpace = ' ';
// A quick-table leaf packs three things: bit 15 marks it, bits 8 to 14 hold the code's length and
// bits 0 to 7 the byte. So 0x8341 is byte 0x41 from a 3-bit code.
constexpr uint32_t kQuickLengthShift = 8;
constexpr uint32_t kQuickLengthMask = 0x7F;
constexpr uint32_t kByteMask = 0xFF;
constexpr uint32_t kWalkRefill = 8;  // the walk below the quick table refills under this

// A count of `count_bits` bits that must fit [start, end): the count, or
// -1 with the error flag set.
inline int64_t read_count(unpack_bit_buffer* bits, const isam_recinfo* field, const uchar* start,
                          const uchar* end) {
  uint32_t count = get_bits(bits, field->space_length_bits);
  if (bits->error) return -1;
  // A count equal to the field's length passes: in a 10-byte field, 10 means nothing but spaces,
  // while 11 fails. Without this test the callers' end - spaces or to + spaces could leave the
  // field.
  if (count > static_cast<size_t>(end - start)) {
    bits->error = 1;
    return -1;
  }
  return count;
}

void uf_space_normal(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  // The 0 branch tests the flag before decoding on, since a failed read gives no usable bit. The
  // other decoders that start with a bit do the same.
  if (get_bit(bits))
    memset(to, kSpace, static_cast<size_t>(end - to));
  else if (!bits->error)
    decode_bytes(field, bits, to, end);
}

void uf_zerofill_normal(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  // Here space_length_bits is a number of bytes, not a bit width. isam_pack_field_check refuses
  // one above the field's length, which keeps zeros from falling before to. With 2 in a 6-byte
  // field, four bytes are decoded and two cleared.
  uchar* zeros = end - field->space_length_bits;
  decode_bytes(field, bits, to, zeros);
  memset(zeros, 0, field->space_length_bits);
}

// The count precedes the codes in the row because it decides where decoding stops. In a 10-byte
// field, count 7 means three decoded bytes and then seven spaces.
void uf_endspace(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  int64_t spaces = read_count(bits, field, to, end);
  if (spaces < 0) return;
  decode_bytes(field, bits, to, end - spaces);
  memset(end - spaces, kSpace, static_cast<size_t>(spaces));
}

void uf_endspace_selected(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  if (get_bit(bits))
    uf_endspace(field, bits, to, end);
  else if (!bits->error)
    decode_bytes(field, bits, to, end);
}

void uf_space_endspace(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  if (get_bit(bits))
    memset(to, kSpace, static_cast<size_t>(end - to));
  else if (!bits->error)
    uf_endspace(field, bits, to, end);
}

// Reads up to two leading bits: 1 is an all-space field, 0 then 1 a space count with the remaining
// bytes, 0 then 0 the whole field as plain codes.
void uf_space_endspace_selected(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to,
                                uchar* end) {
  if (get_bit(bits))
    memset(to, kSpace, static_cast<size_t>(end - to));
  else if (!bits->error)
    uf_endspace_selected(field, bits, to, end);
}

void uf_prespace(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  int64_t spaces = read_count(bits, field, to, end);
  if (spaces < 0) return;
  memset(to, kSpace, static_cast<size_t>(spaces));
  decode_bytes(field, bits, to + spaces, end);
}

void uf_prespace_selected(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  if (get_bit(bits))
    uf_prespace(field, bits, to, end);
  else if (!bits->error)
    decode_bytes(field, bits, to, end);
}

void uf_space_prespace(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  if (get_bit(bits))
    memset(to, kSpace, static_cast<size_t>(end - to));
  else if (!bits->error)
    uf_prespace(field, bits, to, end);
}

void uf_space_prespace_selected(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to,
                                uchar* end) {
  if (get_bit(bits))
    memset(to, kSpace, static_cast<size_t>(end - to));
  else if (!bits->error)
    uf_prespace_selected(field, bits, to, end);
}

void uf_skipp_zero(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  if (get_bit(bits))
    memset(to, 0, static_cast<size_t>(end - to));
  else if (!bits->error)
    decode_bytes(field, bits, to, end);
}

void uf_zerofill_skipp_zero(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to,
                            uchar* end) {
  if (get_bit(bits))
    memset(to, 0, static_cast<size_t>(end - to));
  else if (!bits->error)
    uf_zerofill_normal(field, bits, to, end);
}

// Takes no bits from the row. The bytes come from the tree, and isam_pack_field_check requires at
// least the field's length of them.
void uf_constant(isam_recinfo* field, unpack_bit_buffer*, uchar* to, uchar* end) {
  memcpy(to, field->huff_tree->values, static_cast<size_t>(end - to));
}

void uf_intervall(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  size_t length = static_cast<size_t>(end - to);
  // After a failed read this is 0, so the copy below still stays inside the value list and the row
  // fails later through the flag.
  uint32_t value = decode_pos(bits, field->huff_tree);
  // Values lie end to end, each as long as the field: value 2 of a 3-byte field starts at byte 6.
  memcpy(to, field->huff_tree->values + value * length, length);
}

void uf_zero(isam_recinfo*, unpack_bit_buffer*, uchar* to, uchar* end) {
  memset(to, 0, static_cast<size_t>(end - to));
}

}  // namespace

// Looks up q bits at once; a short code ends there, a longer one continues bit by bit. Both ways
// out must write the local reader state back, or the next field would start at the wrong bit. An
// empty range reads nothing.
void decode_bytes(isam_recinfo* field, unpack_bit_buffer* bits, uchar* to, uchar* end) {
  const decode_tree* tree = field->huff_tree;
  const uint16_t* table = tree->table;
  const uint32_t q = tree->quick_table_bits;
  const uint32_t quick_mask = mask[q];
  // The reader's fields in locals: stores through `to` could alias them.
  const uchar* data = bits->data;
  const size_t stop = bits->end;
  size_t pos = bits->pos;
  uint32_t word = bits->current_word, left = bits->bits_left;
  while (to < end) {
    if (left < q && !refill_bits(data, stop, &pos, &word, &left)) goto ran_out;
    {
      // The unread bits are the low `left` bits of word. With left 12 and q 8, the shift by 4
      // brings the next eight down and the mask drops those already used.
      uint32_t entry = table[word >> (left - q) & quick_mask];
      if (entry & ISAM_PACK_LEAF) {
        // Only the code's own length is consumed: a 3-bit code found with q 8 leaves the other
        // five bits for the next byte.
        left -= entry >> kQuickLengthShift & kQuickLengthMask;
        *to++ = static_cast<uchar>(entry & kByteMask);
        continue;
      }
      // A code longer than q bits: walk the subtree copied behind the table.
      left -= q;
      // A link in the quick table counts from the table's start, unlike the links inside the walk.
      const uint16_t* pair = table + entry;
      for (;;) {
        if (left < kWalkRefill && !refill_bits(data, stop, &pos, &word, &left)) goto ran_out;
        uint32_t bit = word >> --left & 1;
        uint32_t next = pair[bit];
        if (next & ISAM_PACK_LEAF) {
          *to++ = static_cast<uchar>(next & kByteMask);
          break;
        }
        // The link counts from its own entry, hence the added bit: in the pair at 4, bit 1 and
        // link 3 lead to 5 + 3 = 8.
        pair += bit + next;
      }
    }
  }
  bits->pos = pos;
  bits->current_word = word;
  bits->bits_left = left;
  return;
ran_out:
  bits->pos = pos;
  bits->current_word = word;
  bits->bits_left = left;
  bits->error = 1;
}

// Walks plain pairs from the root, one bit at a time, with no quick table. A leaf's low 15 bits
// are the value's number, so decode_bytes, which keeps 8, cannot read such a tree.
uint32_t decode_pos(unpack_bit_buffer* bits, const decode_tree* tree) {
  const uint16_t* pair = tree->table;
  for (;;) {
    uint32_t bit = get_bit(bits);
    if (bits->error) return 0;
    uint32_t entry = pair[bit];
    if (entry & ISAM_PACK_LEAF) return entry & ~uint32_t{ISAM_PACK_LEAF};
    pair += bit + entry;
  }
}

isam_unpack_fn get_unpack_function(const isam_recinfo* field) {
  const uint32_t flags = field->pack_type;
  const bool space = flags & ISAM_PACK_FLAG_SPACE, selected = flags & ISAM_PACK_FLAG_SELECTED;
  switch (field->base_type) {
    case FT_NORMAL:
      // The space flag must win over zero fill: isam_pack_field_check leaves the zero count
      // unchecked when both are set.
      if (space) return uf_space_normal;
      if (flags & ISAM_PACK_FLAG_ZERO_FILL) return uf_zerofill_normal;
      return decode_bytes;
    case FT_END_SPACE:
      if (space) return selected ? uf_space_endspace_selected : uf_space_endspace;
      return selected ? uf_endspace_selected : uf_endspace;
    case FT_PRE_SPACE:
      if (space) return selected ? uf_space_prespace_selected : uf_space_prespace;
      return selected ? uf_prespace_selected : uf_prespace;
    case FT_SKIP_ZERO:
      return (flags & ISAM_PACK_FLAG_ZERO_FILL) ? uf_zerofill_skipp_zero : uf_skipp_zero;
    case FT_CONSTANT:
      return uf_constant;
    case FT_VALUE_LIST:
      return uf_intervall;
    case FT_ALWAYS_ZERO:
      return uf_zero;
    default:
      return nullptr;
  }
}

// All fields share one reader, so each must consume exactly its own bits. On failure the record
// may already be partly overwritten.
int _nisam_pack_rec_unpack(isam_info* info, uchar* record, const uchar* from, uint32_t length) {
  unpack_bit_buffer* bits = &info->bit_reader;
  init_bit_buffer(bits, from, length);
  uchar* to = record;
  for (isam_recinfo* field = info->share->fields; field->type != FT_END && !bits->error;
       field++) {
    uchar* end = to + isam_field_span(*field);
    field->unpack(field, bits, to, end);
    to = end;
  }
  // Decoding must also end exactly at the row's length; leftover bytes fail the row even when
  // every field decoded.
  if (!bits->error && bit_buffer_byte_pos(bits) == length) return 0;
  info->update &= ~ISAM_UPD_ROW_ACTIVE;
  wz_errno = ISAM_E_DATA_CRASHED;
  return -1;
}
