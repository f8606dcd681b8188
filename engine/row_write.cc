// The public row changes: nisam_write, nisam_update and nisam_delete keep
// every index in use in step with the data file, through the share's row
// operations of the table's format.
//
// Keys are changed before the row.  When anything after the first key
// change fails, the keys changed so far are put back (a new row's keys
// removed, an updated row's old keys restored, a deleted row's keys
// re-inserted), so that no key points at a place where no row, or another
// row, lies.  An update hands its row operation the old record, which a
// rewrite of the row in place that fails part-way puts back (a row that is
// neither the old nor the new one may well read as a row); when that
// cannot be done the update fails with 127: the row may be damaged.
//
// Each change runs under the per-call lock and state write of the table
// (or the caller's lock), is logged when logging is on, and marks the
// share not flushed for the sync of extra code 22.  A change is refused
// while pages of the index file that an earlier change wrote into the key
// cache could not be written out (engine/table_lock.cc).
#include <cstring>

#include "engine/key_delete.h"
#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/table_lock.h"
#include "runtime/wz_sys.h"

namespace {

// update after each change.
constexpr uint32_t kAfterWrite = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_ROW_ACTIVE |
                                 ISAM_UPD_TABLE_CHANGED | ISAM_UPD_WRITTEN;
constexpr uint32_t kAfterFailedWrite =
    ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_TABLE_CHANGED | ISAM_UPD_WRITTEN;
constexpr uint32_t kAfterUpdate = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_ROW_ACTIVE |
                                  ISAM_UPD_READ_BY_POS | ISAM_UPD_WRITTEN;
constexpr uint32_t kAfterDelete =
    ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_ROW_DELETED | ISAM_UPD_WRITTEN;
// The index file counts as full when fewer than this many pages per index
// in use remain.
constexpr uint64_t kReservePagesPerIndex = 16;

// The refusals before anything is locked or logged: 120 when a change to
// the current row finds none, 13 for a handle whose data is read-only (a
// table with read-only data, or a handle opened read-only).
bool refused(const isam_info* info, bool needs_current_row) {
  int error = 0;
  if (needs_current_row && !(info->update & ISAM_UPD_ROW_ACTIVE))
    error = ISAM_E_KEY_NOT_FOUND;
  else if (info->options & ISAM_OPT_READ_ONLY_DATA)
    error = ISAM_E_NOT_ALLOWED;
  if (error) wz_errno = error;
  return error != 0;
}

bool index_full(const isam_share* share) {
  const uint64_t reserve =
      uint64_t{share->state.keys_in_use} * share->block_size * kReservePagesPerIndex;
  return reserve <= share->base.max_key_file_length &&
         share->state.key_file_length >= share->base.max_key_file_length - reserve;
}

uchar* new_key(isam_info* info) { return info->last_key + info->share->base.max_key_length; }

// Deletes the keys of indexes `from` - 1 down to 0 of the row at pos; stops
// at the first failure.
void take_back_keys(isam_info* info, const uchar* record, wz_off_t pos, uint32_t from) {
  uchar* key = new_key(info);
  for (uint32_t k = from; k-- > 0;) {
    _nisam_make_key(info, k, key, record, pos);
    if (_nisam_ck_delete(info, k, key)) return;
  }
}

// Inserts again the keys of indexes `from` - 1 down to 0 of the row at pos;
// stops at the first failure.
void put_back_keys(isam_info* info, const uchar* record, wz_off_t pos, uint32_t from) {
  uchar* key = new_key(info);
  for (uint32_t k = from; k-- > 0;) {
    _nisam_make_key(info, k, key, record, pos);
    if (_nisam_ck_write(info, k, key)) return;
  }
}

// Ends a change: logs it, writes the state (or marks it changed) and
// leaves `error` in wz_errno (a key to delete that was missing, 120, is a
// damaged index, 126).
int finish(isam_info* info, int command, const uchar* record, wz_off_t pos, int error) {
  if (error == ISAM_E_KEY_NOT_FOUND) error = ISAM_E_INDEX_CRASHED;
  if (nisam_log_file >= 0) {
    if (command == ISAM_LOG_DELETE) {
      uchar argument[ISAM_LOG_MAX_ARGS_LENGTH];
      isam_log_args_encode(command, isam_log_args{static_cast<uint32_t>(pos), 0}, argument);
      _nisam_log_command(command, info, argument,
                         static_cast<uint32_t>(isam_log_args_length(command)), error);
    } else {
      _nisam_log_record(command, info, record, pos, error);
    }
  }
  if (!error) info->share->not_flushed = 1;
  wz_errno = error;
  _nisam_writeinfo(info, ISAM_WRITEINFO_WRITE);
  if (error) {
    wz_errno = error;
    return -1;
  }
  return 0;
}

int error_or(int fallback) { return wz_errno ? wz_errno : fallback; }

}  // namespace

int nisam_write(isam_info* info, const uchar* record) {
  isam_share* share = info->share;
  if (refused(info, false)) return -1;
  if (_nisam_readinfo(info, ISAM_LOCK_WRITE, 1)) return -1;
  isam_state& state = share->state;
  const wz_off_t pos = share->write_pos(info, record);
  if (pos == ISAM_NO_POS) return finish(info, ISAM_LOG_WRITE, record, pos, error_or(127));
  if (_nisam_unwritten_pages(share)) return finish(info, ISAM_LOG_WRITE, record, pos, wz_errno);
  if (share->base.max_records == 1 && share->base.reserved_records == 1 && state.records == 1)
    return finish(info, ISAM_LOG_WRITE, record, pos, ISAM_E_DATA_FULL);
  if (index_full(share)) return finish(info, ISAM_LOG_WRITE, record, pos, ISAM_E_INDEX_FULL);

  uint32_t k = 0;
  uchar* key = new_key(info);
  for (; k < state.keys_in_use; k++) {
    _nisam_make_key(info, k, key, record, pos);
    if (_nisam_ck_write(info, k, key)) break;
  }
  if (k == state.keys_in_use && share->write_record(info, record) == 0) {
    info->update = kAfterWrite;
    state.records++;
    info->last_pos = pos;
    return finish(info, ISAM_LOG_WRITE, record, pos, 0);
  }
  int error = error_or(ISAM_E_DATA_CRASHED);
  if (error == ISAM_E_DUPLICATE_KEY || error == ISAM_E_DATA_FULL)
    info->error_key = static_cast<int32_t>(k);
  take_back_keys(info, record, pos, k);
  info->update = kAfterFailedWrite;
  return finish(info, ISAM_LOG_WRITE, record, pos, error);
}

int nisam_update(isam_info* info, const uchar* old_record, const uchar* new_record) {
  isam_share* share = info->share;
  if (refused(info, true)) return -1;
  const wz_off_t pos = info->last_pos;
  if (_nisam_readinfo(info, ISAM_LOCK_WRITE, 1)) return -1;
  if (_nisam_unwritten_pages(share))
    return finish(info, ISAM_LOG_UPDATE, new_record, pos, wz_errno);
  if (share->compare_record(info, old_record))
    return finish(info, ISAM_LOG_UPDATE, new_record, pos, error_or(ISAM_E_ROW_CHANGED));
  if (index_full(share)) return finish(info, ISAM_LOG_UPDATE, new_record, pos, ISAM_E_INDEX_FULL);

  const uint32_t keys = share->state.keys_in_use;
  uchar* key = new_key(info);
  uchar old_key[ISAM_MAX_KEY_BUFFER];  // key insertion and deletion never write it
  uint32_t changed = 0;  // bit k: index k's key changed
  bool current_changed = false;
  uint32_t k = 0;
  bool inserted = true;  // the failing index's new key was stored
  for (; k < keys; k++) {
    uint32_t new_length = _nisam_make_key(info, k, key, new_record, pos);
    uint32_t old_length = _nisam_make_key(info, k, old_key, old_record, pos);
    if (new_length == old_length && memcmp(key, old_key, new_length) == 0) continue;
    if (static_cast<int32_t>(k) == info->last_index) current_changed = true;
    if (_nisam_ck_delete(info, k, old_key)) {
      inserted = false;
      break;
    }
    changed |= 1u << k;
    if (_nisam_ck_write(info, k, key)) {
      inserted = false;
      break;
    }
  }
  int error = 0;
  uint32_t undo_from = k;
  if (k == keys) {
    info->undo_record = old_record;
    const int result = share->update_record(info, pos, new_record);
    info->undo_record = nullptr;
    if (result == 0) {
      info->update = kAfterUpdate | (current_changed ? ISAM_UPD_TABLE_CHANGED : 0);
      return finish(info, ISAM_LOG_UPDATE, new_record, pos, 0);
    }
    error = error_or(ISAM_E_DATA_CRASHED);
    undo_from = keys;
  } else {
    error = error_or(ISAM_E_DATA_CRASHED);
  }
  if (error == ISAM_E_DUPLICATE_KEY || error == ISAM_E_DATA_FULL)
    info->error_key = static_cast<int32_t>(k);

  // Put the old keys back, from the failing index down: where the new key
  // was stored it goes; where the old one was removed it returns.
  for (uint32_t i = undo_from + (k < keys ? 1 : 0); i-- > 0;) {
    if (!(changed & (1u << i))) continue;
    bool new_stored = i < k || inserted;
    if (new_stored) {
      _nisam_make_key(info, i, key, new_record, pos);
      if (_nisam_ck_delete(info, i, key)) break;
    }
    _nisam_make_key(info, i, old_key, old_record, pos);
    if (_nisam_ck_write(info, i, old_key)) break;
  }
  info->update = kAfterUpdate | (current_changed ? ISAM_UPD_TABLE_CHANGED : 0);
  return finish(info, ISAM_LOG_UPDATE, new_record, pos, error);
}

int nisam_delete(isam_info* info, const uchar* record) {
  isam_share* share = info->share;
  if (refused(info, true)) return -1;
  const wz_off_t pos = info->last_pos;
  if (_nisam_readinfo(info, ISAM_LOCK_WRITE, 1)) return -1;
  int error = 0;
  if (_nisam_unwritten_pages(share)) {
    error = wz_errno;
  } else if (share->compare_record(info, record)) {
    error = error_or(ISAM_E_ROW_CHANGED);
  } else {
    uint32_t k = 0;
    uchar* key = new_key(info);
    for (; k < share->state.keys_in_use; k++) {
      _nisam_make_key(info, k, key, record, pos);
      if (_nisam_ck_delete(info, k, key)) break;
    }
    if (k == share->state.keys_in_use && share->delete_record(info) == 0) {
      info->update = kAfterDelete;
      share->state.records--;
      return finish(info, ISAM_LOG_DELETE, record, pos, 0);
    }
    error = error_or(ISAM_E_DATA_CRASHED);
    // The row is still there: its keys go back in.
    put_back_keys(info, record, pos, k);
  }
  info->update |= ISAM_UPD_TABLE_CHANGED;
  return finish(info, ISAM_LOG_DELETE, record, pos, error);
}
