// The row operations of dynamic-row tables, as setup_functions installs
// them: rows are packed (engine/dynamic_row_format.h) and stored as block
// chains (engine/dyn_block_format.h, placement in engine/dyn_block.cc).
//
// Rows without blobs are packed into the handle's row buffer, which open
// made with ISAM_BLOCK_ROOM_BEFORE bytes in front and room for a block's
// tail behind; rows with blobs into a buffer of their own of the same
// shape, since the record's blobs may live in the row buffer.  Reads take
// a chain into the row buffer (grown for rows with blobs) and unpack it
// there; every length a header gives is checked against that buffer and
// the data file before anything is read.
#include <cstring>

#include "engine/blob.h"
#include "engine/dyn_block.h"
#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/dynamic_row.h"
#include "engine/dynamic_row_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/record_cache.h"
#include "engine/table_lock.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

// The row buffer of a table with blobs: the row this far into the
// allocation, and this many bytes more in all.
constexpr size_t kBlobRowOffset = 8;
constexpr size_t kBlobRowSlack = 70;
// A packing buffer: the row's room in front and behind, and the table's
// longest packed row besides its blobs.
constexpr size_t kPackRoom = ISAM_BLOCK_ROOM_BEFORE + ISAM_BLOCK_ROOM_AFTER;

bool write_cache_on(const isam_info* info) { return info->opt_flag & ISAM_HANDLE_WRITE_CACHE; }

// Whether the chain at the handle's last position holds the packed row of
// `length` bytes.  False with wz_errno: 123 for a row of another length, a
// block deleted or out of place, or other bytes; 127 for a chain that
// cannot be followed; a failed read's number.
bool chain_holds(isam_info* info, const uchar* packed, size_t length) {
  isam_dyn_chain chain;
  isam_dyn_chain_start(&chain, info, info->last_pos, dyn_chain_mode::kCompare);
  bool next = isam_dyn_chain_next(&chain);
  if (next && chain.row_length != length) {
    wz_errno = ISAM_E_ROW_CHANGED;
    return false;
  }
  while (next) {
    if (!isam_dyn_chain_compare(&chain, packed)) return false;
    if (chain.pos == ISAM_NO_POS) return true;
    next = isam_dyn_chain_next(&chain);
  }
  if (isam_dyn_fault_is_misplaced(chain.fault)) wz_errno = ISAM_E_ROW_CHANGED;
  return false;
}

// A record packed for a write or a compare, with ISAM_BLOCK_ROOM_BEFORE
// bytes in front of it and ISAM_BLOCK_ROOM_AFTER behind: in the row buffer,
// or in a table with blobs in a buffer of its own, since the record's blobs
// may live in the row buffer.
struct packed_record {
  uchar* buffer = nullptr;  // a table with blobs: the packing buffer
  uchar* row = nullptr;
  size_t length = 0;
  packed_record() = default;
  packed_record(const packed_record&) = delete;
  packed_record& operator=(const packed_record&) = delete;
  ~packed_record() { wz_no_flags_free(buffer); }
};

// Packs the record.  0; -1 with 12 or 135 when no packing buffer can be
// had; 1 with 22 when the packer refuses a blob reference.
int pack_record(isam_info* info, const uchar* record, packed_record* packed) {
  if (info->share->base.blobs) {
    if (!(packed->buffer = _nisam_pack_buffer(info, record))) return -1;
    packed->row = packed->buffer + ISAM_BLOCK_ROOM_BEFORE;
  } else {
    packed->row = info->row_buffer;
  }
  packed->length = _nisam_rec_pack(info, packed->row, record);
  return packed->length == ISAM_PACK_ERROR ? 1 : 0;
}

}  // namespace

uchar* _nisam_pack_buffer(isam_info* info, const uchar* record) {
  const uint64_t blob_length = _calc_total_blob_length(info, record);
  if (blob_length >= ISAM_MAX_DYN_ROW_LENGTH) {
    wz_errno = ISAM_E_DATA_FULL;
    return nullptr;
  }
  size_t size =
      static_cast<size_t>(blob_length) + info->share->base.packed_record_length + kPackRoom;
  auto* buffer = static_cast<uchar*>(wz_malloc(size, 0));
  if (!buffer) wz_errno = ISAM_E_OUT_OF_MEMORY;
  return buffer;
}

uchar* fix_rec_buff_for_blob(isam_info* info, uint64_t length) {
  const uint64_t size = length + kBlobRowSlack;
  if (size > info->row_buffer_length ||
      info->row_buffer != info->row_alloc + kBlobRowOffset) {
    if (size > info->row_buffer_length) {
      auto* bigger = static_cast<uchar*>(wz_malloc(static_cast<size_t>(size), 0));
      if (!bigger) {
        wz_errno = ISAM_E_OUT_OF_MEMORY;
        return nullptr;
      }
      wz_no_flags_free(info->row_alloc);
      info->row_alloc = bigger;
      info->row_buffer_length = static_cast<uint32_t>(size);
    }
    info->row_buffer = info->row_alloc + kBlobRowOffset;
  }
  return info->row_buffer;
}

uchar* isam_dyn_row_room(isam_dyn_chain* chain) {
  isam_info* info = chain->info;
  const isam_share* share = info->share;
  const uint32_t row_length = chain->row_length;
  if (row_length > share->base.max_packed_length || row_length >= ISAM_MAX_DYN_ROW_LENGTH ||
      (!share->base.blobs && row_length > share->base.packed_record_length)) {
    isam_dyn_chain_refuse(chain, dyn_block_fault::kRowTooLong);
    return nullptr;
  }
  if (share->base.blobs) return fix_rec_buff_for_blob(info, row_length);
  return info->row_buffer;
}

wz_off_t isam_dynamic_row_write_pos(isam_info* info, const uchar* record) {
  // The row is packed only when its length decides where it goes.
  if (!isam_dyn_block_first_needs_length(info->share)) return isam_dyn_block_first_pos(info, 0);
  packed_record packed;
  if (pack_record(info, record, &packed)) return ISAM_NO_POS;
  return isam_dyn_block_first_pos(info, packed.length);
}

int _nisam_write_dynamic_record(isam_info* info, const uchar* record) {
  packed_record packed;
  if (int error = pack_record(info, record, &packed)) return error;
  return write_dynamic_record(info, packed.row, packed.length);
}

// A failed rewrite of the row's first block is undone from the old record
// (the caller's, nisam_update's undo_record), packed again: a row that is
// neither the old nor the new one might still unpack.
int _nisam_update_dynamic_record(isam_info* info, wz_off_t pos, const uchar* record) {
  packed_record packed;
  if (int error = pack_record(info, record, &packed)) return error;
  isam_dyn_first_block rewritten;
  if (update_dynamic_record(info, pos, packed.row, packed.length, &rewritten) == 0) return 0;
  if (rewritten.pos != ISAM_NO_POS && info->undo_record) {
    const int error = wz_errno;
    packed_record old;
    const bool put_back = pack_record(info, info->undo_record, &old) == 0 &&
                          isam_dyn_block_put_back(info, rewritten, old.row, old.length);
    wz_errno = put_back ? error : ISAM_E_DATA_CRASHED;
  }
  return 1;
}

int _nisam_delete_dynamic_record(isam_info* info) {
  return delete_dynamic_record(info, info->last_pos, false);
}

int _nisam_read_dynamic_record(isam_info* info, wz_off_t pos, uchar* record) {
  if (pos == ISAM_NO_POS) {
    _nisam_end_call_lock(info);
    return -1;
  }
  isam_dyn_chain chain;
  isam_dyn_chain_start(&chain, info, pos, dyn_chain_mode::kRead);
  uchar* row = nullptr;
  if (!isam_dyn_chain_next(&chain) || !(row = isam_dyn_row_room(&chain)) ||
      !isam_dyn_chain_read_row(&chain, row)) {
    // Any block of the chain that is deleted or out of place: the row is
    // not there.
    if (isam_dyn_fault_is_misplaced(chain.fault)) wz_errno = ISAM_E_ROW_DELETED;
    _nisam_end_call_lock(info);
    return -1;
  }
  info->update |= ISAM_UPD_ROW_ACTIVE;
  _nisam_end_call_lock(info);
  return _nisam_rec_unpack(info, record, row, chain.row_length) == ISAM_UNPACK_ERROR ? -1 : 0;
}

namespace {

// The phases of a read by position (_nisam_read_rnd_dynamic_record).

// Whether pos lies inside the data file's length.  Beyond it, a state that
// is not current (the handle and its siblings hold no lock) is read back
// once first: another process may have appended rows since.  False with
// wz_errno: past_end, or the error of reading the state back.
bool inside_data(isam_info* info, wz_off_t pos, bool* state_current, int past_end) {
  isam_share* share = info->share;
  if (pos < static_cast<wz_off_t>(share->state.data_file_length)) return true;
  if (!*state_current) {
    *state_current = true;
    if (int error = _nisam_read_state(share)) {
      wz_errno = error;
      return false;
    }
  }
  if (pos < static_cast<wz_off_t>(share->state.data_file_length)) return true;
  wz_errno = past_end;
  return false;
}

// Finds the first block of the row to read: the block at scan->pos or,
// skipping, the first block from there on that starts a row (deleted
// blocks and continuations are stepped over).  0 found (scan->chain holds
// it); 1 without skipping when the block there is deleted or a
// continuation: the handle's positions are then on it and behind it, with
// 134; -1 with wz_errno (137 at the data's end).
int find_row_start(isam_info* info, isam_dyn_scan* scan, bool skip, bool* state_current) {
  for (;;) {
    if (!inside_data(info, scan->pos, state_current, ISAM_E_END_OF_FILE)) return -1;
    switch (isam_dyn_scan_block(scan)) {
      case dyn_scan_found::kRow:
        return 0;
      case dyn_scan_found::kDamaged:
        return -1;
      default:
        break;
    }
    if (!skip) {
      info->last_pos = scan->chain.block.data_pos;
      info->next_pos = scan->after;
      wz_errno = ISAM_E_ROW_DELETED;
      return 1;
    }
    scan->pos = scan->after;
  }
}

// Reads the row whose first block the scan found into the row buffer: the
// handle's current position is that block, and the next scan goes on
// behind it (never at a later block of the chain, which may lie before
// it).  A chain that runs into a deleted block, a row's start or the
// data's end is damaged (127).  The row, or null with wz_errno.
uchar* read_found_row(isam_info* info, isam_dyn_scan* scan, bool* state_current) {
  isam_dyn_chain* chain = &scan->chain;
  info->last_pos = chain->block_pos;
  uchar* row = isam_dyn_row_room(chain);
  if (!row) return nullptr;
  info->next_pos = scan->after;
  for (;;) {
    if (!isam_dyn_chain_take(chain, row)) return nullptr;
    if (chain->pos == ISAM_NO_POS) return row;
    if (!inside_data(info, chain->pos, state_current, ISAM_E_DATA_CRASHED) ||
        !isam_dyn_chain_next(chain))
      return nullptr;
  }
}

}  // namespace

int _nisam_read_rnd_dynamic_record(isam_info* info, uchar* record, wz_off_t pos,
                                   bool continue_flag) {
  // The call's lock: a handle without a table lock read-locks the index
  // file for this call, when no sibling holds a counted lock; it ends with
  // the call, whatever the outcome.
  if (info->lock_type == ISAM_LOCK_NONE && _nisam_lock_file_for_read(info)) return -1;
  // The state in memory is current while this handle or a sibling holds a
  // counted lock: the process then holds the file lock, and a sibling's
  // changes may not have reached the file yet, so reading the state back
  // would lose them.
  bool state_current = info->lock_type != ISAM_LOCK_NONE || isam_share_locked(info->share);

  // The row's first block, then its chain; through the record read cache
  // when it is on, the first block as the next part of a sequential read
  // while skipping.
  isam_dyn_scan scan;
  const bool read_cache = info->opt_flag & ISAM_HANDLE_READ_CACHE;
  isam_dyn_scan_start(&scan, info, pos, read_cache ? &info->record_cache : nullptr);
  scan.chain.sequential = continue_flag;
  int found = find_row_start(info, &scan, continue_flag, &state_current);
  uchar* row = found == 0 ? read_found_row(info, &scan, &state_current) : nullptr;
  _nisam_end_call_lock(info);
  if (!row) return found > 0 ? 1 : -1;

  // The whole row, unpacked.
  info->update |= ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS;
  return _nisam_rec_unpack(info, record, row, scan.chain.row_length) == ISAM_UNPACK_ERROR ? -1
                                                                                        : 0;
}

int _nisam_cmp_dynamic_record(isam_info* info, const uchar* record) {
  io_cache* cache = &info->record_cache;
  if (write_cache_on(info)) {
    info->update &= ~ISAM_UPD_APPENDED;
    if (wz_b_flush_io_cache(cache, 1)) return -1;
  }
  cache->seek_pending = 1;
  if (!(info->opt_flag & ISAM_HANDLE_READ_CHECK)) return 0;

  packed_record packed;
  int error = pack_record(info, record, &packed);
  if (error < 0) return -1;
  error = error == 0 && chain_holds(info, packed.row, packed.length) ? 0 : wz_errno;
  wz_errno = error;
  return error;
}
