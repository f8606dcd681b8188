// The row operations of fixed-length rows (slot layout in
// engine/static_row_format.h).
//
// Rows are moved with positioned reads and writes, which leave the data
// descriptor's file position to the record cache; a cache that does not
// serve a read is told to seek before its next transfer all the same.
// Writes change the state in memory only; it reaches the file through the
// caller's state write.
//
// Every change is made so that a failure leaves the chain whole: a reused
// slot is written before the chain moves past it, and a delete changes the
// counters only once the slot is marked.
#include <cstring>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/static_row.h"
#include "engine/static_row_format.h"
#include "engine/table_lock.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

bool write_cache_on(const isam_info* info) { return info->opt_flag & ISAM_HANDLE_WRITE_CACHE; }

// A short read at the end of the file reports no error of its own: the
// slot it asked for is not in the data file.
void note_read_error() {
  if (wz_errno == 0) wz_errno = ISAM_E_DATA_CRASHED;
}

int append(isam_info* info, const uchar* record) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  const uint32_t length = share->base.record_length;
  if (uint64_t{state.data_file_length} + length > share->base.max_data_file_length) {
    wz_errno = ISAM_E_DATA_FULL;
    return 2;
  }
  if (write_cache_on(info)) {
    if (wz_b_write(&info->record_cache, record, length)) return 1;
  } else if (wz_pwrite(info->data_fd, record, length, state.data_file_length,
                       WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL) != 0) {
    // A write that stopped part-way (the file-size limit, a full disk
    // given up on) left part of the record past the data's end: the file
    // is cut back to it, keeping the write's error.
    const int error = wz_errno;
    info->record_cache.seek_pending = 1;
    wz_chsize(info->data_fd, state.data_file_length, 0, 0);
    wz_errno = error;
    return 1;
  }
  state.data_file_length += length;
  state.split++;
  return 0;
}

// Writes the record into the slot at the head of the delete chain, then
// takes the slot off the chain.
int reuse_deleted(isam_info* info, const uchar* record) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  const uint32_t length = share->base.record_length;
  const uint64_t pos = state.delete_link;
  uchar head[ISAM_DELETED_ROW_HEAD];
  uint32_t next;
  if (!isam_static_slot_is_sound(pos, length, state.data_file_length)) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return 1;
  }
  wz_errno = 0;
  if (wz_pread(info->data_fd, head, sizeof head, static_cast<wz_off_t>(pos), WZ_ALL_OR_ERROR) !=
      0) {
    note_read_error();
    return 1;
  }
  if (int error = isam_static_row_deleted_decode(head, length, state.data_file_length, &next)) {
    wz_errno = error;
    return 1;
  }
  // The link read from the file becomes the chain's head only when the slot
  // it names is another deleted one: a link to a live row (or to this
  // slot, live once written) would have a later write overwrite a row.
  if (next == pos) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return 1;
  }
  if (next != ISAM_NO_LINK) {
    uchar mark;
    wz_errno = 0;
    if (wz_pread(info->data_fd, &mark, 1, static_cast<wz_off_t>(next), WZ_ALL_OR_ERROR) != 0) {
      note_read_error();
      return 1;
    }
    if (!isam_static_row_is_deleted(&mark)) {
      wz_errno = ISAM_E_DATA_CRASHED;
      return 1;
    }
  }
  if (wz_pwrite(info->data_fd, record, length, static_cast<wz_off_t>(pos), WZ_ALL_OR_ERROR) != 0) {
    // A write that stopped part-way (the file-size limit, an I/O error)
    // may have marked the slot live with part of the record: its deleted
    // head goes back, so that it stays the chain's head; 127 when that
    // fails too.
    const int error = wz_errno;
    wz_errno = wz_pwrite(info->data_fd, head, sizeof head, static_cast<wz_off_t>(pos),
                         WZ_ALL_OR_ERROR) == 0
                   ? error
                   : ISAM_E_DATA_CRASHED;
    return 1;
  }
  state.delete_link = next;
  state.deleted--;
  state.empty_bytes -= length;
  return 0;
}

}  // namespace

wz_off_t isam_static_row_write_pos(isam_info* info, const uchar*) {
  const isam_state& state = info->share->state;
  return state.delete_link != ISAM_NO_LINK ? state.delete_link : state.data_file_length;
}

int _nisam_write_static_record(isam_info* info, const uchar* record) {
  if (info->share->state.delete_link == ISAM_NO_LINK) return append(info, record);
  return reuse_deleted(info, record);
}

// A write over the slot that fails may have written part of the record
// (a short write, an I/O error), leaving a row that is neither the old nor
// the new one and that nothing can tell from a row: the old record goes
// back over it.
int _nisam_update_static_record(isam_info* info, wz_off_t pos, const uchar* record) {
  const uint32_t length = info->share->base.record_length;
  if (wz_pwrite(info->data_fd, record, length, pos, WZ_ALL_OR_ERROR) == 0) return 0;
  if (const uchar* old = info->undo_record) {
    const int error = wz_errno;
    wz_errno = wz_pwrite(info->data_fd, old, length, pos, WZ_ALL_OR_ERROR) == 0
                   ? error
                   : ISAM_E_DATA_CRASHED;
  }
  return 1;
}

int _nisam_delete_static_record(isam_info* info) {
  isam_state& state = info->share->state;
  uchar head[ISAM_DELETED_ROW_HEAD];
  isam_static_row_deleted_encode(head, state.delete_link);
  if (wz_pwrite(info->data_fd, head, sizeof head, info->last_pos, WZ_ALL_OR_ERROR) != 0) return 1;
  state.deleted++;
  state.empty_bytes += info->share->base.record_length;
  state.delete_link = static_cast<uint32_t>(info->last_pos);
  return 0;
}

int _nisam_cmp_static_record(isam_info* info, const uchar* record) {
  if (write_cache_on(info) && wz_b_flush_io_cache(&info->record_cache, 1)) return -1;
  if (!(info->opt_flag & ISAM_HANDLE_READ_CHECK)) return 0;
  const uint32_t length = info->share->base.record_length;
  wz_errno = 0;
  if (wz_pread(info->data_fd, info->row_buffer, length, info->last_pos, WZ_ALL_OR_ERROR) != 0) {
    note_read_error();
    return -1;
  }
  if (memcmp(record, info->row_buffer, length) != 0) {
    wz_errno = ISAM_E_ROW_CHANGED;
    return 1;
  }
  return 0;
}

int _nisam_read_static_record(isam_info* info, wz_off_t pos, uchar* record) {
  isam_share* share = info->share;
  if (pos == ISAM_NO_POS) {
    _nisam_end_call_lock(info);
    return -1;
  }
  if (write_cache_on(info) && pos >= static_cast<wz_off_t>(info->record_cache.file_pos) &&
      wz_b_flush_io_cache(&info->record_cache, 1)) {
    _nisam_end_call_lock(info);
    return -1;
  }
  const int kept = wz_errno;
  wz_errno = 0;
  bool failed =
      wz_pread(info->data_fd, record, share->base.record_length, pos, WZ_ALL_OR_ERROR) != 0;
  if (failed)
    note_read_error();
  else
    wz_errno = kept;
  if (!isam_share_locked(share)) _nisam_end_call_lock(info);
  if (failed) return -1;
  if (isam_static_row_is_deleted(record)) {
    wz_errno = ISAM_E_ROW_DELETED;
    return 1;
  }
  info->update |= ISAM_UPD_ROW_ACTIVE;
  return 0;
}

int _nisam_read_rnd_static_record(isam_info* info, uchar* record, wz_off_t pos,
                                  bool continue_flag) {
  isam_share* share = info->share;
  io_cache* cache = &info->record_cache;
  const uint32_t length = share->base.record_length;
  if (write_cache_on(info) && (pos >= static_cast<wz_off_t>(cache->file_pos) || continue_flag) &&
      wz_b_flush_io_cache(cache, 1))
    return -1;

  bool from_cache = false;
  if (info->opt_flag & ISAM_HANDLE_READ_CACHE) {
    if (pos == wz_b_tell(cache) && (continue_flag || pos == 0))
      from_cache = true;
    else
      cache->seek_pending = 1;
  }

  bool locked_here = false;
  if (info->lock_type == ISAM_LOCK_NONE) {
    if (pos >= static_cast<wz_off_t>(share->state.data_file_length)) {
      // Another process may have appended rows since the state was read.
      if (_nisam_readinfo(info, ISAM_LOCK_READ, 0)) return -1;
      locked_here = true;
    } else if ((!from_cache ||
                static_cast<size_t>(cache->read_limit - cache->read_next) < length) &&
               !isam_share_locked(share)) {
      if (_nisam_lock_file_for_read(info)) return -1;
      locked_here = true;
    }
  }
  if (pos >= static_cast<wz_off_t>(share->state.data_file_length)) {
    _nisam_end_call_lock(info);
    wz_errno = ISAM_E_END_OF_FILE;
    return -1;
  }

  info->last_pos = pos;
  info->next_pos = pos + length;
  if (!from_cache) return _nisam_read_static_record(info, pos, record);

  const int kept = wz_errno;
  wz_errno = 0;
  int error = wz_b_read(cache, record, length);
  if (locked_here) _nisam_end_call_lock(info);
  if (error) {
    // A system error of the cache's read stands; anything else is a short
    // data file.
    if (cache->error != -1 || wz_errno == 0) wz_errno = ISAM_E_DATA_CRASHED;
    return -1;
  }
  wz_errno = kept;
  if (isam_static_row_is_deleted(record)) {
    wz_errno = ISAM_E_ROW_DELETED;
    return 1;
  }
  info->update |= ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS;
  return 0;
}
