// Block headers of dynamic-row data files (layout in
// engine/dyn_block_format.h): the planner and encoder used by the writers,
// the validating decoder used by every reader, side by side.
#include "engine/dyn_block_format.h"

#include <algorithm>
#include <cstring>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_sys.h"

namespace {

// The four kinds of the types 1..16, in this order within each group of four.
enum block_kind : uint32_t { kExact = 0, kSpare = 1, kRest = 2, kLinked = 3 };
constexpr uint32_t kKinds = 4;
// Types 9..16 continue a row.
constexpr uint32_t kFirstContinuationType = 9;
constexpr uint32_t kContinuationTypeOffset = 8;
// 5..8 and 13..16 use 3-byte lengths.
constexpr uint32_t kLongTypeOffset = 4;
constexpr uint32_t kShortWidth = 2;
constexpr uint32_t kLongWidth = 3;
constexpr uint32_t kLinkWidth = 4;
constexpr uint32_t kTypeWidth = 1;
// A length field of 2 bytes holds at most this, and a block this long or a
// rest this long takes the 3-byte forms.
constexpr uint64_t kLongFrom = 65535;
// An appended block gets one byte more when the rest is above this (a
// block of rest + 3 would need the 3-byte forms).
constexpr uint64_t kAppendSpareAbove = 65532;
// Offsets of a deleted block's fields.
constexpr size_t kDeletedLengthAt = 1;
constexpr size_t kDeletedNextAt = 4;
constexpr uint32_t kDeletedLengthWidth = 3;

// Type 0 must not come here: the subtraction would wrap and name it kLinked. The decoder returns
// for deleted blocks before it asks for a kind.
uint32_t kind_of(uint32_t type) { return (type - 1) % kKinds; }
uint32_t width_of(uint32_t type) {
  return ((type - 1) / kKinds) % 2 ? kLongWidth : kShortWidth;
}
bool first_type(uint32_t type) { return type < kFirstContinuationType; }

}  // namespace

bool isam_dyn_block_plan(uint64_t block_length, uint64_t rest, bool continuation,
                         dyn_block_plan* plan) {
  *plan = dyn_block_plan{};
  // Row and block lengths end up in fields of at most 3 bytes, so larger values are refused here,
  // before the narrowing casts below.
  if (rest == 0 || rest >= ISAM_MAX_DYN_ROW_LENGTH || block_length >= ISAM_MAX_DYN_BLOCK)
    return false;
  uint64_t b = block_length;
  // With 100 bytes for a rest of 50, 100 is above 96, so 27 bytes are cut off and the block keeps
  // 73. The smallest cut, at rest + 47, is 24 bytes, enough for a deleted block's header.
  if (b > rest + ISAM_BLOCK_CUT_SLACK) {
    plan->cut_length = static_cast<uint32_t>(b - rest - ISAM_BLOCK_KEEP);
    b = rest + ISAM_BLOCK_KEEP;
  }
  // Chosen from the length left after the cut: a block of 70000 bytes taking 100 row bytes shrinks
  // to 123 and gets the 2-byte forms.
  const uint32_t is_long = (b >= kLongFrom || rest >= kLongFrom) ? 1 : 0;
  const uint32_t width = is_long ? kLongWidth : kShortWidth;
  const uint32_t base_type = (continuation ? kContinuationTypeOffset : 0) + 1 +
                             (is_long ? kLongTypeOffset : 0);
  uint32_t header;
  uint64_t data, stored_block = 0;
  // The long header is one byte longer (4 against 3), so taking is_long off lets one comparison
  // serve both widths.
  if (b - is_long == rest + 3 || b - is_long == rest + 4) {
    bool spare = b - is_long == rest + 4;
    plan->type = base_type + (spare ? kSpare : kExact);
    header = kTypeWidth + width;
    data = rest;
  } else if (b < rest + 5 + 2 * uint64_t{is_long}) {
    // The rest does not fit behind a kRest header of 5 or 7 bytes. In the long forms this also
    // catches a block of rest + 6, whose two surplus bytes neither kExact nor kSpare can express;
    // it is linked although the row would fit. At least one row byte is left for the next block
    // either way.
    plan->type = base_type + kLinked;
    plan->linked = true;
    header = kTypeWidth + (continuation ? width : 2 * width) + kLinkWidth;
    // A block that took no row byte would lengthen the chain without advancing the row. The plan
    // is already partly filled at this point, so it means nothing after false.
    if (b <= header) return false;
    data = b - header;
  } else {
    plan->type = base_type + kRest;
    header = kTypeWidth + 2 * width;
    data = rest;
    // Counts the bytes behind the header, zeros included: the 73-byte block above has a 5-byte
    // header and stores 68, of which 50 are row bytes.
    stored_block = b - header;
  }
  plan->header_length = header;
  plan->data_length = static_cast<uint32_t>(data);
  plan->block_length = static_cast<uint32_t>(b);
  plan->row_length = static_cast<uint32_t>(rest);
  plan->stored_block = static_cast<uint32_t>(stored_block);
  return true;
}

void isam_dyn_block_encode(uchar* to, const dyn_block_plan& plan, uint32_t next) {
  const uint32_t type = plan.type;
  const uint32_t width = width_of(type);
  const bool first = first_type(type);
  wz_store_le1(to, static_cast<uint8_t>(type));
  uchar* at = to + kTypeWidth;
  switch (kind_of(type)) {
    case kExact:
    case kSpare:
      wz_store_le(at, width, plan.data_length);
      break;
    case kRest:
      wz_store_le(at, width, plan.data_length);
      wz_store_le(at + width, width, plan.stored_block);
      break;
    default:  // kLinked
      // Only a linked first block needs the row's length apart from its data length; in the other
      // first blocks the two are equal.
      if (first) {
        wz_store_le(at, width, plan.row_length);
        at += width;
      }
      wz_store_le(at, width, plan.data_length);
      wz_store_le4(at + width, next);
      break;
  }
}

void isam_dyn_deleted_encode(uchar* to, uint32_t length, uint32_t next) {
  wz_store_le1(to, ISAM_DYN_DELETED_TYPE);
  wz_store_le(to + kDeletedLengthAt, kDeletedLengthWidth, length);
  wz_store_le4(to + kDeletedNextAt, next);
}

uint64_t isam_dyn_append_length(uint64_t rest, uint32_t min_block_length, bool continuation) {
  uint64_t length = rest + 3 + (rest > kAppendSpareAbove ? 1 : 0);
  length = std::max<uint64_t>(length, min_block_length);
  // A first block for 4 row bytes is raised from 7 to 10, which the planner lays out as kRest: 5
  // header bytes, 4 of the row and one zero.
  if (!continuation) length = std::max<uint64_t>(length, ISAM_MIN_FIRST_BLOCK);
  return length;
}

// A row of 65532 bytes shows the second block's need: its append is 65535 long, which forces the
// 3-byte forms, and the linked header of 11 leaves room for 65524 bytes. The 8 left over are
// covered by the allowance of a header's length.
uint64_t isam_dyn_worst_growth(uint64_t length, uint32_t min_block_length) {
  return isam_dyn_append_length(length, min_block_length, false) +
         isam_dyn_append_length(ISAM_BLOCK_HEADER_LENGTH, min_block_length, true);
}

uint32_t isam_dyn_block_decode(dyn_block_info* block, wz_off_t pos) {
  const uchar* h = block->header;
  const uint32_t type = wz_load_le1(h);
  uint32_t result = 0;
  // A sequence error does not stop the decoding, so the fields are still filled. Type 0 counts as
  // below 9 here, so a deleted block met inside a chain carries both the sequence and the deleted
  // bit.
  if (block->expect_continuation ? type < kFirstContinuationType
                                 : type >= kFirstContinuationType)
    result |= ISAM_BLOCK_SYNC_ERROR;
  // The same info is reused along a chain; without this the link of the previous block would
  // survive into a block that has none.
  block->next_pos = ISAM_NO_POS;
  if (type > ISAM_DYN_LAST_TYPE) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return result | ISAM_BLOCK_ERROR;
  }
  if (type == ISAM_DYN_DELETED_TYPE) {
    block->block_length = wz_load_le(h + kDeletedLengthAt, kDeletedLengthWidth);
    block->data_length = 0;
    block->row_length = 0;
    block->data_pos = pos;
    block->next_pos = isam_link_pos(wz_load_le4(h + kDeletedNextAt));
    if (block->block_length < ISAM_DELETED_BLOCK_HEADER) {
      wz_errno = ISAM_E_DATA_CRASHED;
      return result | ISAM_BLOCK_FATAL_ERROR;
    }
    return result | ISAM_BLOCK_DELETED;
  }
  const uint32_t width = width_of(type);
  const bool first = first_type(type);
  const uchar* at = h + kTypeWidth;
  uint32_t header = kTypeWidth;
  switch (kind_of(type)) {
    case kExact:
    case kSpare:
      block->data_length = wz_load_le(at, width);
      block->block_length = block->data_length + (kind_of(type) == kSpare ? 1 : 0);
      header += width;
      break;
    case kRest:
      block->data_length = wz_load_le(at, width);
      block->block_length = wz_load_le(at + width, width);
      header += 2 * width;
      break;
    default:  // kLinked
      if (first) {
        block->row_length = wz_load_le(at, width);
        at += width;
        header += width;
      }
      block->data_length = wz_load_le(at, width);
      block->block_length = block->data_length;
      block->next_pos = isam_link_pos(wz_load_le4(at + width));
      // Nothing here clears this again, and a continuation leaves row_length alone, so the first
      // block's row length stays available along the chain.
      block->expect_continuation = 1;
      header += width + kLinkWidth;
      break;
  }
  // An unlinked first block holds the whole row, so its data length is the row's length.
  if (first && kind_of(type) != kLinked) block->row_length = block->data_length;
  block->data_pos = pos + header;
  // A block holding more data than its length would overlap its neighbour.
  if (block->data_length > block->block_length) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return result | ISAM_BLOCK_ERROR;
  }
  if (first) result |= ISAM_BLOCK_FIRST;
  if (kind_of(type) != kLinked) result |= ISAM_BLOCK_LAST;
  return result;
}

// The order matters where bits combine: a deleted block inside a chain is reported as deleted, not
// as out of sequence. ISAM_BLOCK_ERROR has two causes, told apart by looking at the type byte
// again, so header must be the one that was decoded.
dyn_block_fault isam_dyn_block_fault(uint32_t bits, const uchar* header) {
  if (bits & ISAM_BLOCK_ERROR)
    return wz_load_le1(header) > ISAM_DYN_LAST_TYPE ? dyn_block_fault::kBadType
                                                    : dyn_block_fault::kDataPastBlock;
  if (bits & ISAM_BLOCK_FATAL_ERROR) return dyn_block_fault::kShortDeleted;
  if (bits & ISAM_BLOCK_DELETED) return dyn_block_fault::kDeleted;
  if (bits & ISAM_BLOCK_SYNC_ERROR) return dyn_block_fault::kOutOfSequence;
  return dyn_block_fault::kNone;
}

uint32_t isam_dyn_resync_offset(const uchar* header) {
  for (uint32_t at = kTypeWidth; at < ISAM_BLOCK_HEADER_LENGTH; at++) {
    // Zero is passed over although it is the deleted type, since zeros also fill the unused ends
    // of blocks. Header bytes 20, 0, 0, 3 give offset 3.
    const uint32_t type = wz_load_le1(header + at);
    if (type > ISAM_DYN_DELETED_TYPE && type <= ISAM_DYN_LAST_TYPE) return at;
  }
  return ISAM_BLOCK_HEADER_LENGTH;
}
