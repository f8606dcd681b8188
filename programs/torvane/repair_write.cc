// The repair's row writer: appends the current row to the new data file
// through the handle's record write cache, in the new row format.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

// Rows are counted on the terminal this often.
constexpr uint32_t kProgressEvery = 1000;
// Positions in the data file are 32-bit.
constexpr uint64_t kMaxFilePos = 0xFFFFFFFFu;

// Whether `length` more bytes at sort_info.pos still start at a position
// the table's data pointers address and end within a 32-bit file; false
// with wz_errno 135.
bool room_for(repair_sort_state& sort_info, uint64_t length) {
  const uint64_t at = sort_info.pos;
  if (at < sort_info.info->share->base.max_data_file_length && at + length <= kMaxFilePos)
    return true;
  wz_errno = ISAM_E_DATA_FULL;
  return false;
}

bool append(isam_info* info, const uchar* bytes, size_t length) {
  return wz_b_write(&info->record_cache, bytes, length) == 0;
}

bool write_fixed_row(repair_sort_state& sort_info) {
  const uint32_t length = sort_info.info->share->base.record_length;
  if (!room_for(sort_info, length) || !append(sort_info.info, sort_info.record, length))
    return false;
  sort_info.pos += length;
  sort_info.parts++;
  return true;
}

// The buffer a row of a table with blobs is packed into: the blob buffer,
// grown to hold the row with its blobs and the room a block needs around
// it.  Null when it cannot be had (memory short, or blobs longer than a
// 32-bit length).
uchar* blob_buffer(repair_sort_state& sort_info) {
  isam_info* info = sort_info.info;
  const isam_share* share = info->share;
  const uint64_t wanted = _calc_total_blob_length(info, sort_info.record) +
                          share->base.packed_record_length + ISAM_BLOCK_ROOM_BEFORE +
                          ISAM_BLOCK_ROOM_AFTER;
  if (wanted > UINT32_MAX) {
    wz_errno = ISAM_E_DATA_FULL;
    return nullptr;
  }
  if (wanted > sort_info.buff_length) {
    uchar* grown = static_cast<uchar*>(
        wz_realloc(sort_info.buff, static_cast<size_t>(wanted), WZ_FREE_ON_ERROR | WZ_ALLOW_NULL));
    sort_info.buff = grown;
    sort_info.buff_length = grown ? static_cast<uint32_t>(wanted) : 0;
    if (!grown) return nullptr;
  }
  return sort_info.buff + ISAM_BLOCK_ROOM_BEFORE;
}

// A dynamic row packed at `from` as appended blocks: one block for the
// whole row and, when that block needs the linked form of 3-byte lengths
// (a row of exactly 65532 bytes), a second one right behind it for what it
// leaves over.
bool write_dynamic_row(repair_sort_state& sort_info, uchar* from) {
  isam_info* info = sort_info.info;
  const isam_share* share = info->share;
  const size_t packed = _nisam_rec_pack(info, from, sort_info.record);
  if (packed == ISAM_PACK_ERROR) return false;
  if (packed >= ISAM_MAX_DYN_ROW_LENGTH) {
    wz_errno = ISAM_E_DATA_FULL;
    return false;
  }
  sort_info.row_length = static_cast<uint32_t>(packed);
  info->update |= ISAM_UPD_APPENDED;
  uint64_t rest = packed;
  uint32_t flag = 0;
  while (rest) {
    const uint64_t block = isam_dyn_append_length(rest, share->base.min_block_length, flag != 0);
    if (!room_for(sort_info, block)) return false;
    const uint32_t next = static_cast<uint32_t>(sort_info.pos + block);
    if (_nisam_write_part_record(info, sort_info.pos, block, next, &from, &rest, &flag))
      return false;
    sort_info.pos = next;
    sort_info.parts++;
  }
  return true;
}

// A compressed row: its length prefix and the bit string the scanner left
// in the row buffer.
bool write_packed_row(repair_sort_state& sort_info) {
  isam_info* info = sort_info.info;
  const uint32_t width = info->share->pack_prefix_bytes;
  uchar prefix[4];
  isam_pack_row_prefix_encode(prefix, width, info->packed_length);
  if (!room_for(sort_info, uint64_t{width} + info->packed_length) || !append(info, prefix, width) ||
      !append(info, info->row_buffer, info->packed_length))
    return false;
  sort_info.pos += width + info->packed_length;
  sort_info.parts++;
  return true;
}

}  // namespace

int sort_write_record(repair_session* session) {
  repair_sort_state& sort_info = session->sort_info;
  torvane_job* job = session->job;
  isam_info* info = sort_info.info;
  if (sort_info.rewrite) {
    bool written;
    switch (sort_info.new_data_type) {
      case ISAM_DATA_FIXED:
        written = write_fixed_row(sort_info);
        break;
      case ISAM_DATA_DYNAMIC: {
        // The handle's row buffer holds a dynamic row only when the table's
        // rows are dynamic: unpacking a compressed table packs into the
        // blob buffer, sized for the row.
        const isam_share* share = info->share;
        uchar* from = share->base.blobs || share->data_type != ISAM_DATA_DYNAMIC
                          ? blob_buffer(sort_info)
                          : info->row_buffer;
        // A blob buffer that cannot be had is the caller's to report.
        if (!from) return 1;
        written = write_dynamic_row(sort_info, from);
        break;
      }
      default:
        written = write_packed_row(sort_info);
        break;
    }
    if (!written) {
      print_error(job, "%d when writing to datafile", wz_errno);
      return 1;
    }
  }
  isam_state& state = info->share->state;
  state.records++;
  if ((job->opt.testflag & TEST_PROGRESS) && state.records % kProgressEvery == 0) {
    fprintf(job->out, "%" PRIu32 "\r", state.records);
    fflush(job->out);
  }
  return 0;
}

int write_data_suffix(repair_session* session) {
  const repair_sort_state& sort_info = session->sort_info;
  // Only a compressed file gets them: not the fixed or dynamic file that
  // unpacking makes of one.
  if (sort_info.new_data_type != ISAM_DATA_COMPRESSED || !sort_info.rewrite) return 0;
  static constexpr uchar kTail[ISAM_PACK_FILE_TAIL] = {};
  if (!append(sort_info.info, kTail, sizeof kTail)) {
    print_error(session->job, "%d when writing to datafile", wz_errno);
    return 1;
  }
  session->read_cache.file_end += ISAM_PACK_FILE_TAIL;
  return 0;
}

int check_rows_found(const repair_session* session) {
  const isam_share* share = session->info->share;
  if (share->data_type != ISAM_DATA_COMPRESSED || share->state.records) return 0;
  const uint64_t end = static_cast<uint64_t>(session->sort_info.file_end);
  if (end <= uint64_t{share->data_start} + ISAM_PACK_FILE_TAIL) return 0;
  print_error(session->job,
              "No record of the compressed data file could be read; its header may be damaged");
  return 1;
}
