// The index-file header codec (layout in engine/header_format.h).
#include "engine/header_format.h"

#include <algorithm>
#include <cstring>

#include "engine/key_format.h"
#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"

namespace {

// File header.
constexpr size_t kMagic = 0;
// Shorter than nisam_file_magic, which has a fourth byte for the version that creation writes.
// Comparing three bytes lets versions 1 to 3 pass the magic test; the version byte is stored and
// checked on its own.
constexpr size_t kMagicLength = 3;
constexpr size_t kVersion = 3;
constexpr size_t kOptions = 4;
constexpr size_t kHeaderLength = 6;
constexpr size_t kStateLength = 8;
constexpr size_t kBaseLength = 10;
constexpr size_t kBasePos = 12;

constexpr uint8_t kMaxVersion = 3;

// State block.
constexpr size_t kRecords = 16;
constexpr size_t kDeleted = 20;
constexpr size_t kDeleteLink = 24;
constexpr size_t kKeyFileLength = 28;
constexpr size_t kDataFileLength = 32;
constexpr size_t kSplit = 36;
constexpr size_t kEmptyBytes = 40;
constexpr size_t kWriterPid = 44;
constexpr size_t kWriterCount = 48;
constexpr size_t kWriterStamp = 52;
// One 4-byte slot per possible key: slot k is at 56 + 4 * k, so the sixteenth takes bytes 116 to
// 119 and kKeyFree starts right behind it. The free list ends at 183, and nothing names bytes 184
// to 191.
constexpr size_t kKeyRoot = 56;
constexpr size_t kKeyFree = 120;
constexpr size_t kCreateVersion = 192;
constexpr size_t kKeysInUse = 196;

// Base block.
constexpr size_t kKeyStart = 0;
// Offsets in this block count from the start of the base, not of the file; a file position needs
// header.base_pos added, as isam_base_part_encode does.
constexpr size_t kMaxRecords = 4;
constexpr size_t kReservedRecords = 8;
constexpr size_t kMaxPackedLength = 12;
constexpr size_t kMaxDataFileLength = 16;
constexpr size_t kMaxKeyFileLength = 20;
constexpr size_t kRecordLength = 24;
constexpr size_t kBaseOptions = 28;
constexpr size_t kPackedRecordLength = 32;
constexpr size_t kMinPackedLength = 36;
constexpr size_t kMinBlockLength = 40;
constexpr size_t kDataPointerBytes = 44;
constexpr size_t kChildPointerBytes = 48;
constexpr size_t kKeys = 52;
constexpr size_t kBlobs = 56;
constexpr size_t kMaxBlockLength = 60;
constexpr size_t kMaxKeyLength = 64;
constexpr size_t kFields = 68;
// Carried both ways as a field of its own. The checks below use flag_bytes and do not compare the
// two.
constexpr size_t kFlagBytesCopy = 72;
constexpr size_t kFlagBytes = 76;
constexpr size_t kCreateTime = 80;
constexpr size_t kCheckTime = 84;
constexpr size_t kRowsPerKey = 88;
constexpr size_t kSortKey = 152;

// Key definition.
constexpr size_t kKeyFlag = 0;
constexpr size_t kSegmentCount = 1;
constexpr size_t kBlockLength = 2;
constexpr size_t kKeyLength = 4;
constexpr size_t kMinLength = 6;
constexpr size_t kMaxLength = 8;

// Segment.
constexpr size_t kSegType = 0;
constexpr size_t kSegFlag = 1;
constexpr size_t kSegStart = 2;
constexpr size_t kSegLength = 4;

// Field.
constexpr size_t kFieldType = 0;
constexpr size_t kFieldLength = 2;

constexpr uint32_t kMinDataPointer = 2, kMaxDataPointer = 4;
constexpr uint32_t kMinChildPointer = 1, kMaxChildPointer = 3;
constexpr uint32_t kMaxBlobWidth = 4;

// Both ends are included: a data pointer of 2 or of 4 bytes passes, one of 1 or 5 does not.
bool in_range(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

// What creation derives from a key's segments and the table, and what the
// key operations then take as given: data pointers in keys are the table's
// width; key_length is the segments' lengths and the data pointer (a key of
// fixed length fills key_length bytes of its pages, a key with a
// prefix-packed first segment is measured by it); a key with a
// space-packed segment is read as one of variable length (key flag
// ISAM_KEY_SPACE_PACKED), or its pages' entries would be taken at the
// wrong width.  min_length and max_length are left to isam_key_fits: no
// operation reads them otherwise.
bool key_matches_segments(const isam_keydef& keydef, const isam_base& base) {
  // The segment list has segment_count + 1 entries and the last is the end segment.
  // isam_decode_definitions bounds segment_count before calling, which keeps this index inside
  // seg.
  const isam_keyseg& end = keydef.seg[keydef.segment_count];
  if (end.length != base.data_pointer_bytes) return false;
  // Segments of 4 and 10 bytes with a 4-byte data pointer add up to 18, so key_length must be 18.
  // The sum is 64 bits wide so that it cannot wrap round to a matching 16-bit value.
  uint64_t length = end.length;
  for (uint32_t s = 0; s < keydef.segment_count; s++) {
    const isam_keyseg& seg = keydef.seg[s];
    // The rule runs one way: a space-packed segment demands the key flag, but a key flag without
    // such a segment is accepted.
    if ((seg.flag & ISAM_SEG_SPACE_PACKED) && !(keydef.flag & ISAM_KEY_SPACE_PACKED))
      return false;
    length += seg.length;
  }
  return length == keydef.key_length;
}

}  // namespace

void isam_file_header_encode(const isam_file_header& header, uchar* to) {
  memcpy(to + kMagic, nisam_file_magic, kMagicLength);
  wz_store_le1(to + kVersion, header.format_version);
  wz_store_le2(to + kOptions, header.options);
  wz_store_le2(to + kHeaderLength, header.header_length);
  wz_store_le2(to + kStateLength, header.state_length);
  wz_store_le2(to + kBaseLength, header.base_length);
  wz_store_le2(to + kBasePos, header.base_pos);
  // Bytes 14 and 15 belong to no field. They are cleared here because a caller that encodes the
  // file header alone may pass a buffer with old contents.
  wz_store_le2(to + kBasePos + 2, 0);
}

// What a failure leaves in *header depends on the step: nothing is stored for a wrong magic, just
// the version for a bad version, and every field for unknown options.
int isam_file_header_decode(const uchar* from, isam_file_header* header) {
  if (memcmp(from + kMagic, nisam_file_magic, kMagicLength) != 0) return ISAM_E_INDEX_CRASHED;
  header->format_version = static_cast<uint8_t>(wz_load_le1(from + kVersion));
  if (header->format_version == 0 || header->format_version > kMaxVersion)
    return ISAM_E_INDEX_CRASHED;
  header->options = static_cast<uint16_t>(wz_load_le2(from + kOptions));
  header->header_length = static_cast<uint16_t>(wz_load_le2(from + kHeaderLength));
  header->state_length = static_cast<uint16_t>(wz_load_le2(from + kStateLength));
  header->base_length = static_cast<uint16_t>(wz_load_le2(from + kBaseLength));
  header->base_pos = static_cast<uint16_t>(wz_load_le2(from + kBasePos));
  // Tested last, so that a file that is no index at all is reported as crashed and not as
  // unsupported.
  if (header->options & ISAM_OPT_UNKNOWN) return ISAM_E_UNSUPPORTED;
  return 0;
}

void isam_state_encode(const isam_state& state, uchar* to) {
  // The field stores below leave bytes 184 to 191 untouched, so without the clearing they would
  // carry whatever the buffer held before.
  memset(to, 0, ISAM_STATE_LENGTH);
  isam_file_header_encode(state.header, to);
  wz_store_le4(to + kRecords, state.records);
  wz_store_le4(to + kDeleted, state.deleted);
  wz_store_le4(to + kDeleteLink, state.delete_link);
  wz_store_le4(to + kKeyFileLength, state.key_file_length);
  wz_store_le4(to + kDataFileLength, state.data_file_length);
  wz_store_le4(to + kSplit, state.split);
  wz_store_le4(to + kEmptyBytes, state.empty_bytes);
  wz_store_le4(to + kWriterPid, state.writer_pid);
  wz_store_le4(to + kWriterCount, state.writer_count);
  wz_store_le4(to + kWriterStamp, state.writer_stamp);
  // All slots are written, whatever the number of keys in the table: the block has a fixed size,
  // and entries of state beyond the table's keys reach the file too.
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++) {
    wz_store_le4(to + kKeyRoot + 4 * k, state.key_root[k]);
    wz_store_le4(to + kKeyFree + 4 * k, state.key_free[k]);
  }
  wz_store_le4(to + kCreateVersion, state.create_version);
  wz_store_le4(to + kKeysInUse, state.keys_in_use);
}

void isam_state_decode(const uchar* from, size_t length, isam_state* state) {
  // Copying into a zeroed image of full size lets every load below use its fixed offset without a
  // length test. With a length of 196, keys_in_use reads as 0; bytes past ISAM_STATE_LENGTH in a
  // longer block are ignored.
  uchar image[ISAM_STATE_LENGTH] = {};
  memcpy(image, from, std::min(length, ISAM_STATE_LENGTH));
  state->records = wz_load_le4(image + kRecords);
  state->deleted = wz_load_le4(image + kDeleted);
  state->delete_link = wz_load_le4(image + kDeleteLink);
  state->key_file_length = wz_load_le4(image + kKeyFileLength);
  state->data_file_length = wz_load_le4(image + kDataFileLength);
  state->split = wz_load_le4(image + kSplit);
  state->empty_bytes = wz_load_le4(image + kEmptyBytes);
  state->writer_pid = wz_load_le4(image + kWriterPid);
  state->writer_count = wz_load_le4(image + kWriterCount);
  state->writer_stamp = wz_load_le4(image + kWriterStamp);
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++) {
    state->key_root[k] = wz_load_le4(image + kKeyRoot + 4 * k);
    state->key_free[k] = wz_load_le4(image + kKeyFree + 4 * k);
  }
  state->create_version = wz_load_le4(image + kCreateVersion);
  state->keys_in_use = wz_load_le4(image + kKeysInUse);
}

// Needs no clearing first, unlike the state: the fields cover bytes 0 to 155 without a gap. A
// field added or removed here must keep that true, or callers would write uninitialised bytes of
// their images.
void isam_base_encode(const isam_base& base, uchar* to) {
  wz_store_le4(to + kKeyStart, base.key_start);
  wz_store_le4(to + kMaxRecords, base.max_records);
  wz_store_le4(to + kReservedRecords, base.reserved_records);
  wz_store_le4(to + kMaxPackedLength, base.max_packed_length);
  wz_store_le4(to + kMaxDataFileLength, base.max_data_file_length);
  wz_store_le4(to + kMaxKeyFileLength, base.max_key_file_length);
  wz_store_le4(to + kRecordLength, base.record_length);
  wz_store_le4(to + kBaseOptions, base.options);
  wz_store_le4(to + kPackedRecordLength, base.packed_record_length);
  wz_store_le4(to + kMinPackedLength, base.min_packed_length);
  wz_store_le4(to + kMinBlockLength, base.min_block_length);
  wz_store_le4(to + kDataPointerBytes, base.data_pointer_bytes);
  wz_store_le4(to + kChildPointerBytes, base.child_pointer_bytes);
  wz_store_le4(to + kKeys, base.keys);
  wz_store_le4(to + kBlobs, base.blobs);
  wz_store_le4(to + kMaxBlockLength, base.max_block_length);
  wz_store_le4(to + kMaxKeyLength, base.max_key_length);
  wz_store_le4(to + kFields, base.fields);
  wz_store_le4(to + kFlagBytesCopy, base.flag_bytes_copy);
  wz_store_le4(to + kFlagBytes, base.flag_bytes);
  wz_store_le4(to + kCreateTime, base.create_time);
  wz_store_le4(to + kCheckTime, base.check_time);
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++)
    wz_store_le4(to + kRowsPerKey + 4 * k, base.rows_per_key[k]);
  wz_store_le4(to + kSortKey, base.sort_key);
}

size_t isam_base_part_encode(const isam_file_header& header, const isam_base& base,
                             isam_base_part part, uint32_t keys, uchar* to, wz_off_t* pos) {
  // The whole base is encoded and the wanted part cut out of it, so the field layout stays in
  // isam_base_encode alone and a part cannot drift from what a full header write produces.
  uchar image[ISAM_BASE_LENGTH];
  isam_base_encode(base, image);
  size_t offset = 0, length = 0;
  switch (part) {
    case isam_base_part::kTimes:
      offset = kCreateTime;
      // Runs up to the next field, which makes 88 - 80 = 8 bytes: the creation time and the check
      // time together.
      length = kRowsPerKey - kCreateTime;
      break;
    case isam_base_part::kRowsPerKey:
      offset = kRowsPerKey;
      // Three keys give 12 bytes. A count above ISAM_MAX_KEYS is cut to it, which keeps the copy
      // inside the image and within ISAM_BASE_PART_MAX. With no keys the length is 0, the same
      // result as for a part that does not fit.
      length = 4 * size_t{std::min(keys, ISAM_MAX_KEYS)};
      break;
    case isam_base_part::kSortKey:
      offset = kSortKey;
      length = ISAM_BASE_LENGTH - kSortKey;
      break;
  }
  // With a stored base of 152 bytes the rows of all 16 keys still fit (88 + 64 = 152), but the
  // sort key does not (152 + 4 = 156). On refusal neither `to` nor *pos is set.
  if (offset + length > header.base_length) return 0;
  memcpy(to, image + offset, length);
  *pos = static_cast<wz_off_t>(header.base_pos) + static_cast<wz_off_t>(offset);
  return length;
}

void isam_base_decode(const uchar* from, size_t length, isam_base* base) {
  // Same method as isam_state_decode: a short stored base is padded with zeros, a long one is cut,
  // and the loads need no length tests of their own.
  uchar image[ISAM_BASE_LENGTH] = {};
  memcpy(image, from, std::min(length, ISAM_BASE_LENGTH));
  base->key_start = wz_load_le4(image + kKeyStart);
  base->max_records = wz_load_le4(image + kMaxRecords);
  base->reserved_records = wz_load_le4(image + kReservedRecords);
  base->max_packed_length = wz_load_le4(image + kMaxPackedLength);
  base->max_data_file_length = wz_load_le4(image + kMaxDataFileLength);
  base->max_key_file_length = wz_load_le4(image + kMaxKeyFileLength);
  base->record_length = wz_load_le4(image + kRecordLength);
  base->options = wz_load_le4(image + kBaseOptions);
  base->packed_record_length = wz_load_le4(image + kPackedRecordLength);
  base->min_packed_length = wz_load_le4(image + kMinPackedLength);
  base->min_block_length = wz_load_le4(image + kMinBlockLength);
  base->data_pointer_bytes = wz_load_le4(image + kDataPointerBytes);
  base->child_pointer_bytes = wz_load_le4(image + kChildPointerBytes);
  base->keys = wz_load_le4(image + kKeys);
  base->blobs = wz_load_le4(image + kBlobs);
  base->max_block_length = wz_load_le4(image + kMaxBlockLength);
  base->max_key_length = wz_load_le4(image + kMaxKeyLength);
  base->fields = wz_load_le4(image + kFields);
  base->flag_bytes_copy = wz_load_le4(image + kFlagBytesCopy);
  base->flag_bytes = wz_load_le4(image + kFlagBytes);
  base->create_time = wz_load_le4(image + kCreateTime);
  base->check_time = wz_load_le4(image + kCheckTime);
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++)
    base->rows_per_key[k] = wz_load_le4(image + kRowsPerKey + 4 * k);
  // The padded image would yield 0 for a base that ends before this field, and 0 differs from the
  // "none" value, so the length has to decide.
  base->sort_key =
      length <= ISAM_BASE_LENGTH_NO_SORT_KEY ? ISAM_NO_SORT_KEY : wz_load_le4(image + kSortKey);
}

void isam_keydef_encode(const isam_keydef& keydef, uchar* to) {
  wz_store_le1(to + kKeyFlag, keydef.flag);
  wz_store_le1(to + kSegmentCount, keydef.segment_count);
  wz_store_le2(to + kBlockLength, keydef.block_length);
  wz_store_le2(to + kKeyLength, keydef.key_length);
  wz_store_le2(to + kMinLength, keydef.min_length);
  wz_store_le2(to + kMaxLength, keydef.max_length);
}

void isam_keydef_decode(const uchar* from, isam_keydef* keydef) {
  keydef->flag = static_cast<uint8_t>(wz_load_le1(from + kKeyFlag));
  keydef->segment_count = static_cast<uint8_t>(wz_load_le1(from + kSegmentCount));
  keydef->block_length = static_cast<uint16_t>(wz_load_le2(from + kBlockLength));
  keydef->key_length = static_cast<uint16_t>(wz_load_le2(from + kKeyLength));
  keydef->min_length = static_cast<uint16_t>(wz_load_le2(from + kMinLength));
  keydef->max_length = static_cast<uint16_t>(wz_load_le2(from + kMaxLength));
}

void isam_keyseg_encode(const isam_keyseg& seg, uchar* to) {
  wz_store_le1(to + kSegType, seg.type);
  wz_store_le1(to + kSegFlag, seg.flag);
  wz_store_le2(to + kSegStart, seg.start);
  wz_store_le2(to + kSegLength, seg.length);
}

void isam_keyseg_decode(const uchar* from, isam_keyseg* seg) {
  seg->type = static_cast<uint8_t>(wz_load_le1(from + kSegType));
  seg->flag = static_cast<uint8_t>(wz_load_le1(from + kSegFlag));
  seg->start = static_cast<uint16_t>(wz_load_le2(from + kSegStart));
  seg->length = static_cast<uint16_t>(wz_load_le2(from + kSegLength));
}

void isam_recinfo_encode(const isam_recinfo& field, uchar* to) {
  // The cast keeps the bit pattern of a negative type: -2 is stored as FE FF.
  wz_store_le2(to + kFieldType, static_cast<uint16_t>(field.type));
  wz_store_le2(to + kFieldLength, field.length);
}

void isam_recinfo_decode(const uchar* from, isam_recinfo* field) {
  // Loaded with sign, so FE FF comes back as -2 and not 65534. The range check in
  // isam_decode_definitions relies on this to see negative types.
  field->type = static_cast<int16_t>(wz_load_sle2(from + kFieldType));
  field->length = static_cast<uint16_t>(wz_load_le2(from + kFieldLength));
}

int isam_check_layout(const isam_file_header& header) {
  // Measures just the bytes the block decoders can read: a stored base length of 300 counts as 156
  // here. isam_check_base measures the full stored length, because the definitions start behind
  // it.
  if (std::min<size_t>(header.state_length, ISAM_STATE_LENGTH) > header.header_length ||
      static_cast<size_t>(header.base_pos) +
              std::min<size_t>(header.base_length, ISAM_BASE_LENGTH) >
          header.header_length)
    return ISAM_E_INDEX_CRASHED;
  return 0;
}

int isam_check_base(const isam_base& base, const isam_file_header& header) {
  // Comes first because the key number indexes the fixed arrays key_root, key_free and
  // rows_per_key.
  if (base.keys > ISAM_MAX_KEYS) return ISAM_E_INDEX_CRASHED;
  // The least space the definitions can take: 16 bytes per key (its fixed part and end segment)
  // and 4 per field, so 2 keys and 5 fields need 52. Further segments are checked as they are
  // decoded. The arithmetic is 64-bit because fields is an unchecked 32-bit count: 0x40000000
  // fields times 4 would wrap to 0 in 32 bits.
  uint64_t definitions =
      static_cast<uint64_t>(base.keys) * (ISAM_KEYDEF_LENGTH + ISAM_KEYSEG_LENGTH) +
      static_cast<uint64_t>(base.fields) * ISAM_RECINFO_LENGTH;
  if (static_cast<uint64_t>(header.base_pos) + header.base_length + definitions >
      header.header_length)
    return ISAM_E_INDEX_CRASHED;
  if (!in_range(base.data_pointer_bytes, kMinDataPointer, kMaxDataPointer) ||
      !in_range(base.child_pointer_bytes, kMinChildPointer, kMaxChildPointer))
    return ISAM_E_INDEX_CRASHED;
  if (base.record_length == 0) return ISAM_E_INDEX_CRASHED;
  // Key pages start on the block grid behind the header: child pointers
  // count in units that a page off the grid cannot be named in.
  if (base.key_start % nisam_block_size != 0 || base.key_start < header.header_length)
    return ISAM_E_INDEX_CRASHED;
  // isam_decode_definitions holds each key's block_length to this value, so the limit set here
  // carries over to the keys.
  if (base.max_block_length > ISAM_MAX_BLOCK_LENGTH) return ISAM_E_INDEX_CRASHED;
  // Each blob is a field, and the fields are already bounded by the header length, so this bounds
  // the blob count too. The exact count is compared once the fields are decoded.
  if (base.blobs > base.fields) return ISAM_E_INDEX_CRASHED;
  // One flag bit at most per field.
  if (base.flag_bytes > (static_cast<uint64_t>(base.fields) + 7) / 8) return ISAM_E_INDEX_CRASHED;
  // The packed row of an uncompressed table is its record less the blob
  // slots plus the flag bytes; row buffers are sized from it.  A compressed
  // table keeps the value of the table it was made from, which its own
  // rows' longest length replaces when larger (read from the data file).
  int64_t most = static_cast<int64_t>(base.record_length) + base.flag_bytes;
  // Signed, since the blob slots may exceed the record length at this point: the fields have not
  // yet been decoded to prove otherwise. Without blobs least equals most, so an uncompressed table
  // with a 100-byte record and 2 flag bytes must state exactly 102.
  int64_t least = most - static_cast<int64_t>(ISAM_BLOB_SLOT) * base.blobs;
  int64_t packed = base.packed_record_length;
  if (packed > most) return ISAM_E_INDEX_CRASHED;
  if (!(base.options & ISAM_OPT_COMPRESSED) && packed < least) return ISAM_E_INDEX_CRASHED;
  return 0;
}

// The caller must have bounded segment_count and filled the end segment, which is read at index
// segment_count.
bool isam_key_fits(const isam_keydef& keydef, const isam_base& base) {
  // Key buffers are max_key_length bytes.  A key built or expanded there
  // carries a data pointer (the table's width; compared by the end
  // segment's) and, from a node page, a child pointer behind it.
  uint64_t expanded = std::max<uint32_t>(keydef.seg[keydef.segment_count].length,
                                         base.data_pointer_bytes);
  // The extra length byte is not part of key_length, so the expanded key can be the wider one.
  // Segments of 10 (space-packed) and 4 with a 4-byte pointer give a key_length of 18 but expand
  // to 19; a 2-byte child pointer then calls for a max_key_length of at least 21.
  for (uint32_t s = 0; s < keydef.segment_count; s++)
    expanded += keydef.seg[s].length + ((keydef.seg[s].flag & ISAM_SEG_SPACE_PACKED) ? 1 : 0);
  uint64_t widest =
      std::max<uint64_t>({keydef.key_length, keydef.min_length, keydef.max_length, expanded});
  return widest + base.child_pointer_bytes <= base.max_key_length;
}


// Expects a base that passed isam_check_base, and room for base.keys, base.fields + 1 and
// base.blobs elements. `pos` moves forward through both lists. The arrays are filled as decoding
// goes, so after an error they hold a partial result.
int isam_decode_definitions(const uchar* header, size_t header_length, size_t pos,
                            const isam_base& base, isam_keydef* keydefs, isam_recinfo* fields,
                            isam_blob* blobs) {
  for (uint32_t k = 0; k < base.keys; k++) {
    isam_keydef* keydef = &keydefs[k];
    *keydef = isam_keydef{};
    // The first test guards the second: the subtraction is unsigned, and a `pos` past the end
    // would turn it into a huge remainder.
    if (pos > header_length || header_length - pos < ISAM_KEYDEF_LENGTH)
      return ISAM_E_INDEX_CRASHED;
    isam_keydef_decode(header + pos, keydef);
    pos += ISAM_KEYDEF_LENGTH;
    // Must precede the segment loop, which stores the end segment at seg[segment_count].
    if (keydef->segment_count > ISAM_MAX_KEY_SEGS) return ISAM_E_INDEX_CRASHED;
    // Zero needs its own test because it is a multiple of every block size and would pass the
    // remainder test.
    if (keydef->block_length == 0 || keydef->block_length % nisam_block_size != 0 ||
        keydef->block_length > ISAM_MAX_BLOCK_LENGTH ||
        keydef->block_length > base.max_block_length)
      return ISAM_E_INDEX_CRASHED;
    // Counts the end segment as well: 2 key segments make 3 entries, or 18 bytes. The whole list
    // is checked against the header's end once, so the loop needs no test of its own; `pos` is
    // known to be within the header from the check above.
    size_t segs = keydef->segment_count + 1u;
    if (header_length - pos < segs * ISAM_KEYSEG_LENGTH) return ISAM_E_INDEX_CRASHED;
    for (size_t s = 0; s < segs; s++, pos += ISAM_KEYSEG_LENGTH) {
      isam_keyseg* seg = &keydef->seg[s];
      isam_keyseg_decode(header + pos, seg);
      if (s + 1 == segs) {
        // The end segment: type 0, holding the data-pointer width.
        if (seg->type != ISAM_KT_END || !in_range(seg->length, kMinDataPointer, kMaxDataPointer))
          return ISAM_E_INDEX_CRASHED;
      } else if (seg->type == ISAM_KT_END || seg->type > ISAM_KT_LAST ||
                 static_cast<uint64_t>(seg->start) + seg->length > base.record_length ||
                 !isam_keyseg_is_sound(*seg)) {
        // Refuses an end type in the middle of the list, an unknown type, a segment that reaches
        // past the record (start 90 and length 20 in a 100-byte record) or one unsuited to its
        // type.
        return ISAM_E_INDEX_CRASHED;
      }
    }
    // Needs the complete segment list, so it follows the loop. Once the first test has passed, the
    // end segment's width and the base's are equal.
    if (!key_matches_segments(*keydef, base) || !isam_key_fits(*keydef, base))
      return ISAM_E_INDEX_CRASHED;
  }

  // The record offset at which the next field starts: fields lie one behind another in definition
  // order. It is 64-bit so that the sum cannot wrap before it is compared with record_length.
  uint64_t occupied = 0;
  // flagged counts the fields that own a flag bit, rounded up to bytes at the end: 9 such fields
  // need 2 flag bytes, none need 0.
  uint32_t blob_count = 0, flagged = 0;
  for (uint32_t f = 0; f < base.fields; f++) {
    isam_recinfo* field = &fields[f];
    *field = isam_recinfo{};
    if (pos > header_length || header_length - pos < ISAM_RECINFO_LENGTH)
      return ISAM_E_INDEX_CRASHED;
    isam_recinfo_decode(header + pos, field);
    pos += ISAM_RECINFO_LENGTH;
    if (field->type < FT_NORMAL || field->type > FT_LAST) return ISAM_E_INDEX_CRASHED;
    if (field->type >= FT_END_SPACE && field->type <= FT_BLOB) flagged++;
    if (field->type == FT_BLOB) {
      // The count is tested before the store, as `blobs` has room for base.blobs elements. The
      // field's length is here the width of the blob's length bytes, 1 to 4.
      if (blob_count == base.blobs || !in_range(field->length, 1, kMaxBlobWidth))
        return ISAM_E_INDEX_CRASHED;
      // Takes the offset before the blob's own bytes are added. A blob behind one 4-byte field
      // gets offset 4; with 2 length bytes the next field starts at 6 + ISAM_BLOB_SLOT. The cast
      // loses nothing, because the previous round held occupied to the 32-bit record_length.
      blobs[blob_count++] = isam_blob{static_cast<uint32_t>(occupied), field->length, 0};
      occupied += field->length + ISAM_BLOB_SLOT;
    } else {
      occupied += field->length;
    }
    // Tested for each field and not just at the end, so that no later blob is recorded with an
    // offset outside the record.
    if (occupied > base.record_length) return ISAM_E_INDEX_CRASHED;
  }
  // The terminator sits one past the last field, which is why the array needs base.fields + 1
  // elements.
  fields[base.fields] = isam_recinfo{};
  fields[base.fields].type = FT_END;
  // Both must match exactly: fewer blobs than declared would leave elements of `blobs` unset, and
  // a smaller sum would mean record bytes that no field describes.
  if (blob_count != base.blobs || occupied != base.record_length) return ISAM_E_INDEX_CRASHED;
  // A packed row has one flag bit per field of types 1 to 4 (compressed
  // rows have none).
  if (!(base.options & ISAM_OPT_COMPRESSED) && base.flag_bytes != (flagged + 7) / 8)
    return ISAM_E_INDEX_CRASHED;
  // Blob data lives outside the record: only packed rows can hold it.
  if (blob_count && !(base.options & (ISAM_OPT_DYNAMIC_ROWS | ISAM_OPT_COMPRESSED)))
    return ISAM_E_INDEX_CRASHED;
  return 0;
}

// Checks no bounds itself: `to` must hold header_length bytes, and base_pos, base_length and the
// definitions must fit in them.
void isam_header_encode(const isam_state& state, const isam_base& base, const isam_keydef* keydefs,
                        const isam_recinfo* fields, uchar* to) {
  const isam_file_header& header = state.header;
  // Supplies the zeros between the state and base_pos, and behind a state or base whose stated
  // length exceeds what the encoders produce.
  memset(to, 0, header.header_length);
  // The block encoders write their full length whatever the header says, so they work in a scratch
  // buffer, large enough for either, and just the stored length is copied. With a state_length of
  // 196, keys_in_use stays out of the file.
  uchar image[std::max(ISAM_STATE_LENGTH, ISAM_BASE_LENGTH)];
  isam_state_encode(state, image);
  memcpy(to, image, std::min<size_t>(header.state_length, ISAM_STATE_LENGTH));
  isam_base_encode(base, image);
  memcpy(to + header.base_pos, image, std::min<size_t>(header.base_length, ISAM_BASE_LENGTH));
  // Advances by the stored base length, not ISAM_BASE_LENGTH, to match where isam_check_base
  // expects the definitions: a base of 152 bytes at 512 puts them at 664.
  uchar* pos = to + header.base_pos + header.base_length;
  for (uint32_t k = 0; k < base.keys; k++) {
    isam_keydef_encode(keydefs[k], pos);
    pos += ISAM_KEYDEF_LENGTH;
    // The bound is inclusive so that the end segment is written too; the decoder reads
    // segment_count + 1 entries.
    for (uint32_t s = 0; s <= keydefs[k].segment_count; s++, pos += ISAM_KEYSEG_LENGTH)
      isam_keyseg_encode(keydefs[k].seg[s], pos);
  }
  // Stops before the FT_END element, which exists in memory and is not stored.
  for (uint32_t f = 0; f < base.fields; f++, pos += ISAM_RECINFO_LENGTH)
    isam_recinfo_encode(fields[f], pos);
}

// share->base and share->state.header must be filled before the call: the rules below read
// base.keys and the header's state_length, and isam_state_decode sets neither.
void _nisam_decode_state(isam_share* share, const uchar* image) {
  isam_state& state = share->state;
  isam_state_decode(image, share->state_length, &state);
  // A stored state that ends before keys_in_use keeps every key in use.
  if (state.header.state_length <= ISAM_STATE_LENGTH_NO_KEYS_IN_USE)
    state.keys_in_use = share->base.keys;
  // keys_in_use indexes the key definitions, so it never passes base.keys.
  // A larger count is a damaged state counter, which the repairs rebuild
  // anyway: taken as every key in use, the table still opens (and can be
  // repaired) instead of being refused as a whole.
  state.keys_in_use = std::min(state.keys_in_use, share->base.keys);
}
