// The packed form of dynamic rows (layout in engine/dynamic_row_format.h):
// the packer, the validating unpacker and the check, side by side; the
// three share the rules of what is stripped and left out.
#include "engine/dynamic_row_format.h"

#include <algorithm>
#include <cstring>

#include "engine/blob.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uchar kSpace = 0x20;
// A stripped length of a field longer than this may take two bytes.
constexpr uint32_t kShortFieldMax = 255;
// First kept length that the two-byte form stores.
constexpr uint32_t kTwoByteLengthMin = 128;
constexpr uchar kTwoByteMark = 0x80;
constexpr uint32_t kLowSevenBits = 0x7F;
constexpr unsigned kHighPartShift = 7;
constexpr uint32_t kLastFlagBit = 0x80;

bool has_flag_bit(int16_t type) { return type >= FT_END_SPACE && type <= FT_BLOB; }

// The bytes of a space-stripped field (type 1 or 2) that packing keeps.
struct kept_bytes {
  const uchar* start;
  uint32_t length;
};

kept_bytes kept_part(int16_t type, const uchar* field, uint32_t length) {
  if (type == FT_END_SPACE) {
    const uchar* end = field + length;
    while (end > field && end[-1] == kSpace) end--;
    return {field, static_cast<uint32_t>(end - field)};
  }
  const uchar* start = field;
  const uchar* end = field + length;
  while (start < end && *start == kSpace) start++;
  return {start, static_cast<uint32_t>(end - start)};
}

bool two_byte_length(uint32_t field_length, uint32_t kept) {
  return field_length > kShortFieldMax && kept >= kTwoByteLengthMin;
}

// Whether a field of field_length bytes is stored stripped to `kept`
// bytes: only when that is shorter than the field and the length fits its
// form.
bool stored_stripped(uint32_t field_length, uint32_t kept) {
  if (kept > ISAM_MAX_STRIPPED_LENGTH) return false;
  uint64_t packed = 1 + uint64_t{two_byte_length(field_length, kept)} + kept;
  return packed < field_length;
}

// Writes the length of a stripped field; returns the bytes written.
uint32_t store_stripped_length(uchar* to, uint32_t field_length, uint32_t kept) {
  if (!two_byte_length(field_length, kept)) {
    wz_store_le1(to, static_cast<uint8_t>(kept));
    return 1;
  }
  wz_store_le1(to, static_cast<uint8_t>((kept & kLowSevenBits) | kTwoByteMark));
  wz_store_le1(to + 1, static_cast<uint8_t>(kept >> kHighPartShift));
  return 2;
}

// Reads the length of a stripped field from [from, end): the length and
// the bytes it took, or false when they do not lie inside the row.
bool load_stripped_length(const uchar* from, const uchar* end, uint32_t field_length,
                          uint32_t* kept, uint32_t* used) {
  if (from >= end) return false;
  uint32_t first = wz_load_le1(from);
  if (field_length > kShortFieldMax && (first & kTwoByteMark)) {
    if (end - from < 2) return false;
    *kept = (first & kLowSevenBits) | (uint32_t{wz_load_le1(from + 1)} << kHighPartShift);
    *used = 2;
    return true;
  }
  *kept = first;
  *used = 1;
  return true;
}

bool all_zero(const uchar* field, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (field[i]) return false;
  return true;
}

// The flag bits of a packed row, walked in field order.
class flag_writer {
 public:
  explicit flag_writer(uchar* flags) : next_(flags) {}
  void put(bool set) {
    if (set) byte_ |= bit_;
    if (bit_ == kLastFlagBit) {
      wz_store_le1(next_++, static_cast<uint8_t>(byte_));
      byte_ = 0;
      bit_ = 1;
    } else {
      bit_ <<= 1;
    }
  }
  void finish() {
    if (bit_ != 1) wz_store_le1(next_, static_cast<uint8_t>(byte_));
  }

 private:
  uchar* next_;
  uint32_t byte_ = 0;
  uint32_t bit_ = 1;
};

class flag_reader {
 public:
  explicit flag_reader(const uchar* flags) : next_(flags) {}
  bool get() {
    bool set = (wz_load_le1(next_) & bit_) != 0;
    if (bit_ == kLastFlagBit) {
      next_++;
      bit_ = 1;
    } else {
      bit_ <<= 1;
    }
    return set;
  }
  // True when the bits of the last flag byte that no field uses are 0.
  bool rest_clear() const { return bit_ == 1 || (wz_load_le1(next_) & ~(bit_ - 1)) == 0; }

 private:
  const uchar* next_;
  uint32_t bit_ = 1;
};

uint64_t less_or_zero(uint64_t value, uint64_t minus) { return value > minus ? value - minus : 0; }

uint32_t refuse_row() {
  wz_errno = ISAM_E_ROW_DELETED;
  return ISAM_UNPACK_ERROR;
}

}  // namespace

size_t _nisam_rec_pack(isam_info* info, uchar* to, const uchar* record) {
  const isam_share* share = info->share;
  uchar* const start = to;
  const uchar* const record_start = record;
  flag_writer flags(to);
  to += share->base.flag_bytes;
  const isam_blob* blob = info->blobs;
  for (const isam_recinfo* field = share->fields; field->type != FT_END; field++) {
    const uint32_t length = field->length;
    switch (field->type) {
      case FT_BLOB: {
        if (blob->length == 0) {
          flags.put(true);
        } else {
          const uchar* data = _nisam_blob_bytes(info, record_start, *blob);
          if (!data) return ISAM_PACK_ERROR;
          memcpy(to, record, length);
          memcpy(to + length, data, blob->length);
          to += length + blob->length;
          flags.put(false);
        }
        record += length + ISAM_BLOB_SLOT;
        blob++;
        continue;
      }
      case FT_END_SPACE:
      case FT_PRE_SPACE: {
        kept_bytes kept = kept_part(field->type, record, length);
        bool stripped = stored_stripped(length, kept.length);
        if (stripped) {
          to += store_stripped_length(to, length, kept.length);
          memcpy(to, kept.start, kept.length);
          to += kept.length;
        } else {
          memcpy(to, record, length);
          to += length;
        }
        flags.put(stripped);
        break;
      }
      case FT_SKIP_ZERO: {
        bool zero = all_zero(record, length);
        if (!zero) {
          memcpy(to, record, length);
          to += length;
        }
        flags.put(zero);
        break;
      }
      case FT_ALWAYS_ZERO:
        break;
      default:
        memcpy(to, record, length);
        to += length;
        break;
    }
    record += length;
  }
  flags.finish();
  return static_cast<size_t>(to - start);
}

uint32_t _nisam_rec_unpack(isam_info* info, uchar* record, const uchar* from, uint32_t length) {
  const isam_share* share = info->share;
  const isam_base& base = share->base;
  if (length < base.min_packed_length || length < base.flag_bytes) return refuse_row();
  if (base.blobs) _nisam_blob_new_read(info);
  const uchar* const end = from + length;
  const uchar* const record_end = record + base.record_length;
  flag_reader flags(from);
  from += base.flag_bytes;
  // Bytes that the fields still to come hold at the least.  The count comes
  // from the header: it only refuses rows early; every copy below is
  // bounded by the bytes left on its own.
  uint64_t required = less_or_zero(base.min_packed_length, base.flag_bytes);
  isam_blob* blob = info->blobs;
  for (const isam_recinfo* field = share->fields; field->type != FT_END; field++) {
    const uint32_t field_length = field->length;
    const uint64_t left = static_cast<uint64_t>(end - from);
    if (!has_flag_bit(field->type)) {
      if (field->type != FT_ALWAYS_ZERO) {
        if (left < field_length || left < required) return refuse_row();
        memcpy(record, from, field_length);
        from += field_length;
        required = less_or_zero(required, field_length);
      }
      record += field_length;
      continue;
    }
    const bool bit = flags.get();
    switch (field->type) {
      case FT_END_SPACE:
      case FT_PRE_SPACE:
        if (bit) {
          uint32_t kept, used;
          if (!load_stripped_length(from, end, field_length, &kept, &used)) return refuse_row();
          from += used;
          if (kept >= field_length || left - used < kept + less_or_zero(required, 1))
            return refuse_row();
          uint32_t pad = field_length - kept;
          if (field->type == FT_END_SPACE) {
            memcpy(record, from, kept);
            memset(record + kept, kSpace, pad);
          } else {
            memset(record, kSpace, pad);
            memcpy(record + pad, from, kept);
          }
          from += kept;
          required = less_or_zero(required, 1);
          record += field_length;
          continue;
        }
        required = less_or_zero(required, 1);
        break;
      case FT_SKIP_ZERO:
        if (bit) {
          memset(record, 0, field_length);
          record += field_length;
          continue;
        }
        break;
      default: {  // FT_BLOB: field_length is the width of its length bytes
        uint32_t blob_length = 0;
        uint32_t ref = 0;
        if (bit) {
          memset(record, 0, field_length + ISAM_BLOB_SLOT);
        } else {
          if (left < field_length) return refuse_row();
          blob_length = _calc_blob_length(field_length, from);
          if (left - field_length < blob_length + required) return refuse_row();
          memcpy(record, from, field_length);
          from += field_length;
          if (_nisam_blob_add(info, from, blob_length, &ref)) return ISAM_UNPACK_ERROR;
          wz_store_le4(record + field_length, ref);
          from += blob_length;
        }
        blob->length = blob_length;
        blob++;
        record += field_length + ISAM_BLOB_SLOT;
        continue;
      }
    }
    // Types 1 to 3 stored whole.
    if (static_cast<uint64_t>(end - from) < field_length + required) return refuse_row();
    memcpy(record, from, field_length);
    from += field_length;
    record += field_length;
  }
  if (record != record_end || from != end || !flags.rest_clear()) return refuse_row();
  info->packed_length = length;
  return length;
}

int _nisam_rec_check(const isam_info* info, const uchar* record) {
  const isam_share* share = info->share;
  const uchar* packed = info->row_buffer;
  const uchar* const end = packed + info->packed_length;
  if (info->packed_length < share->base.flag_bytes) return 1;
  flag_reader flags(packed);
  packed += share->base.flag_bytes;
  // Moves past n bytes of the packed row; false when they are not there.
  auto skip = [&](uint64_t n) {
    if (static_cast<uint64_t>(end - packed) < n) return false;
    packed += n;
    return true;
  };
  for (const isam_recinfo* field = share->fields; field->type != FT_END; field++) {
    const uint32_t length = field->length;
    switch (field->type) {
      case FT_BLOB: {
        uint32_t blob_length = _calc_blob_length(length, record);
        bool empty = blob_length == 0;
        if (flags.get() != empty) return 1;
        if (!empty && !skip(uint64_t{length} + blob_length)) return 1;
        record += length + ISAM_BLOB_SLOT;
        continue;
      }
      case FT_END_SPACE:
      case FT_PRE_SPACE: {
        uint32_t kept = kept_part(field->type, record, length).length;
        bool stripped = stored_stripped(length, kept);
        if (flags.get() != stripped) return 1;
        if (stripped) {
          uint32_t stored, used;
          if (!load_stripped_length(packed, end, length, &stored, &used) || stored != kept ||
              !skip(uint64_t{used} + kept))
            return 1;
        } else if (!skip(length)) {
          return 1;
        }
        break;
      }
      case FT_SKIP_ZERO: {
        bool zero = all_zero(record, length);
        if (flags.get() != zero) return 1;
        if (!zero && !skip(length)) return 1;
        break;
      }
      case FT_ALWAYS_ZERO:
        break;
      default:
        if (!skip(length)) return 1;
        break;
    }
    record += length;
  }
  return packed == end && flags.rest_clear() ? 0 : 1;
}
