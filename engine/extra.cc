// nisam_extra: the options a caller sets on a handle (record caches, read
// check, key-only reads, a saved position, lock waits, no keys, resets,
// share reuse, sync); nisam_panic: one action on every open handle.
//
// A handle's record cache (record_cache) is a read cache (opt_flag
// ISAM_HANDLE_READ_CACHE) or a write cache (ISAM_HANDLE_WRITE_CACHE), never both;
// an unlock ends it (engine/table_lock.cc).  update bit ISAM_UPD_WRITTEN
// says that the table changed since the read cache was filled: a cache
// pointed elsewhere then drops what it holds.
#include <algorithm>
#include <cstring>

#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/read_key.h"
#include "runtime/wz_copy.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kRecordCaches = ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE;
constexpr uint32_t kAfterReset = ISAM_UPD_NEXT_FOUND | ISAM_UPD_PREV_FOUND;

int last_error() { return wz_errno ? wz_errno : -1; }

int refuse() {
  wz_errno = ISAM_E_NOT_ALLOWED;
  return 1;
}

bool holds_lock(const isam_info* info) { return info->lock_type != ISAM_LOCK_NONE; }

bool drop_cached(const isam_info* info) { return (info->update & ISAM_UPD_WRITTEN) != 0; }

uint32_t cache_position(wz_off_t pos) {
  return static_cast<uint32_t>(std::clamp<wz_off_t>(pos, 0, WZ_MAX_FILE_POS));
}

// Ends the record cache that is on; 0, or -1 when its flush failed.
int end_record_cache(isam_info* info) {
  if (!(info->opt_flag & kRecordCaches)) return 0;
  info->opt_flag &= ~kRecordCaches;
  return end_io_cache(&info->record_cache);
}

int start_read_cache(isam_info* info) {
  const isam_share* share = info->share;
  // Without a lock another process may rewrite the chains of a dynamic
  // table under a cache that read ahead.
  if (!holds_lock(info) && share->data_type == ISAM_DATA_DYNAMIC) return refuse();
  int error = 0;
  if (info->opt_flag & ISAM_HANDLE_WRITE_CACHE) {
    info->opt_flag &= ~ISAM_HANDLE_WRITE_CACHE;
    error = end_io_cache(&info->record_cache);
  }
  if (info->opt_flag & (ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_MAPPED)) return error;
  uint64_t size =
      std::min<uint64_t>(wz_default_record_cache_size, uint64_t{share->state.data_file_length} + 1);
  if (init_io_cache(&info->record_cache, info->data_fd, static_cast<size_t>(size), IO_READ, 0,
                    holds_lock(info), WZ_WAIT_IF_FULL) == 0) {
    info->opt_flag |= ISAM_HANDLE_READ_CACHE;
    info->update &= ~ISAM_UPD_WRITTEN;
  }
  return error;
}

int start_write_cache(isam_info* info) {
  if (!holds_lock(info)) return refuse();
  if (info->opt_flag & kRecordCaches) return 0;
  if (init_io_cache(&info->record_cache, info->data_fd, 0, IO_WRITE,
                    info->share->state.data_file_length, holds_lock(info), WZ_WAIT_IF_FULL) == 0) {
    info->opt_flag |= ISAM_HANDLE_WRITE_CACHE;
    info->update &= ~ISAM_UPD_WRITTEN;
  }
  return 0;
}

// Points the read cache at pos; its contents stay when they are still
// good and pos lies in them.
void repoint_read_cache(isam_info* info, wz_off_t pos) {
  if (info->opt_flag & ISAM_HANDLE_READ_CACHE)
    reinit_io_cache(&info->record_cache, IO_READ, cache_position(pos), holds_lock(info),
                    drop_cached(info));
}

// No current row or key; sequential reading starts again at the beginning.
void reset_position(isam_info* info) {
  info->last_index = 0;
  info->cursor_stale = 1;
  info->last_pos = ISAM_NO_POS;
  info->last_page = ISAM_NO_POS;
  repoint_read_cache(info, 0);
  info->update = (info->update & ISAM_UPD_CHANGED_SOMETIME) | kAfterReset;
}

// Key-only reads never outlive their opt_flag bit.
void end_key_only(isam_info* info) {
  if (info->opt_flag & ISAM_HANDLE_KEY_ONLY) info->read_record = info->share->read_record;
  info->opt_flag &= ~(ISAM_HANDLE_KEY_ONLY | ISAM_HANDLE_SAVED_POS);
}

uchar* saved_key(isam_info* info) {
  return info->last_key + 2 * static_cast<size_t>(info->share->base.max_key_length);
}

void save_position(isam_info* info) {
  info->opt_flag |= ISAM_HANDLE_SAVED_POS;
  memcpy(saved_key(info), info->last_key, info->share->base.max_key_length);
  info->saved_update = info->update;
  info->saved_pos = info->last_pos;
  info->saved_index = info->last_index;
}

void restore_position(isam_info* info) {
  if (info->opt_flag & ISAM_HANDLE_SAVED_POS) {
    memcpy(info->last_key, saved_key(info), info->share->base.max_key_length);
    info->update = info->saved_update | ISAM_UPD_TABLE_CHANGED;
    info->last_index = info->saved_index;
    info->last_pos = info->saved_pos;
    // The page cursor belongs to the reads made after the save: reading on
    // from the restored key finds it again from the root.
    info->cursor_stale = 1;
  }
  info->read_record = info->share->read_record;
  info->opt_flag &= ~(ISAM_HANDLE_KEY_ONLY | ISAM_HANDLE_SAVED_POS);
}

void key_only(isam_info* info) {
  info->read_record = _nisam_read_key_record;
  info->opt_flag |= ISAM_HANDLE_KEY_ONLY;
}

// The changed state reaches the file when the handle's last counted lock
// goes (or at the next state write of a handle locked from outside).
int no_keys(isam_info* info) {
  if (!holds_lock(info)) return refuse();
  isam_share* share = info->share;
  wz_mutex_guard guard(&share->mutex);
  share->state.keys_in_use = 0;
  share->state.key_file_length = share->base.key_start;
  share->changed = 1;
  return 0;
}

int sync_files(isam_info* info) {
  isam_share* share = info->share;
  if (!share->not_flushed) return 0;
  share->not_flushed = 0;
  int error = 0;
  if (wz_sync(share->index_fd, 0)) error = last_error();
  if (wz_sync(info->data_fd, 0)) error = last_error();
  return error;
}

int apply(isam_info* info, int function) {
  switch (function) {
    case ISAM_EXTRA_RESET: {
      int error = end_record_cache(info);
      end_key_only(info);
      reset_position(info);
      return error;
    }
    case ISAM_EXTRA_READ_CACHE:
      return start_read_cache(info);
    case ISAM_EXTRA_NO_CACHE:
      return end_record_cache(info);
    case ISAM_EXTRA_NO_READ_CHECK:
      info->opt_flag &= ~ISAM_HANDLE_READ_CHECK;
      return 0;
    case ISAM_EXTRA_READ_CHECK:
      info->opt_flag |= ISAM_HANDLE_READ_CHECK;
      return 0;
    case ISAM_EXTRA_SAVE_KEY_ONLY:
      save_position(info);
      key_only(info);
      return 0;
    case ISAM_EXTRA_RESTORE_ROW_READS:
    case ISAM_EXTRA_RESTORE_POSITION:
      restore_position(info);
      return 0;
    case ISAM_EXTRA_LOCKED_OUTSIDE:
      info->lock_type = ISAM_LOCK_EXTERNAL;
      return 0;
    case ISAM_EXTRA_WAIT_LOCK:
      info->lock_wait = 0;
      return 0;
    case ISAM_EXTRA_NO_WAIT_LOCK:
      info->lock_wait = WZ_NO_WAIT;
      return 0;
    case ISAM_EXTRA_WRITE_CACHE:
      return start_write_cache(info);
    case ISAM_EXTRA_FLUSH_CACHE:
      return (info->opt_flag & ISAM_HANDLE_WRITE_CACHE)
                 ? wz_b_flush_io_cache(&info->record_cache, 1)
                 : 0;
    case ISAM_EXTRA_NO_KEYS:
      return no_keys(info);
    case ISAM_EXTRA_KEY_ONLY:
      key_only(info);
      return 0;
    case ISAM_EXTRA_SAVE_POSITION:
      save_position(info);
      return 0;
    case ISAM_EXTRA_REPOINT_CACHE:
      repoint_read_cache(info, info->next_pos);
      info->update &= ~ISAM_UPD_WRITTEN;
      return 0;
    case ISAM_EXTRA_NO_REUSE:
    case ISAM_EXTRA_NO_REUSE_TOO: {
      wz_mutex_guard guard(&THR_LOCK_isam);
      info->share->reuse_version = 0;
      return 0;
    }
    case ISAM_EXTRA_SYNC:
      return sync_files(info);
    case ISAM_EXTRA_RESET_POSITION:
      reset_position(info);
      return 0;
    case ISAM_EXTRA_END_DYNAMIC_CACHE:
      return info->share->data_type == ISAM_DATA_DYNAMIC ? end_record_cache(info) : 0;
    default:
      return 0;
  }
}

// Panic mode 1, first pass: everything the handle holds goes to the files
// and its lock is given back (kept in panic_lock_type).  Returns the error
// number of the last failure, or 0.
int flush_and_unlock(isam_info* info) {
  int error = 0;
  isam_share* share = info->share;
  if (flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_RELEASE)) error = last_error();
  if ((info->opt_flag & ISAM_HANDLE_WRITE_CACHE) && wz_b_flush_io_cache(&info->record_cache, 1))
    error = last_error();
  if ((info->opt_flag & ISAM_HANDLE_READ_CACHE) &&
      reinit_io_cache(&info->record_cache, IO_READ, 0, holds_lock(info), false))
    error = last_error();
  // A handle locked from outside holds no count of its own to give back.
  if ((info->lock_type == ISAM_LOCK_READ || info->lock_type == ISAM_LOCK_WRITE) &&
      !info->panic_lock_type) {
    info->panic_lock_type = info->lock_type;
    if (int e = nisam_lock_database(info, ISAM_LOCK_NONE)) error = e;
  }
  return error;
}

int relock(isam_info* info) {
  int error = 0;
  if (info->panic_lock_type) {
    error = nisam_lock_database(info, info->panic_lock_type);
    info->panic_lock_type = 0;
  }
  return error;
}

}  // namespace

int nisam_extra(isam_info* info, int function) {
  int result = apply(info, function);
  if (nisam_log_file >= 0) {
    uchar code[ISAM_LOG_MAX_ARGS_LENGTH];
    isam_log_args_encode(ISAM_LOG_EXTRA, isam_log_args{static_cast<uint32_t>(function), 0}, code);
    _nisam_log_command(ISAM_LOG_EXTRA, info, code,
                       static_cast<uint32_t>(isam_log_args_length(ISAM_LOG_EXTRA)), result);
  }
  return result;
}

int nisam_panic(int mode) {
  int error = 0;
  pthread_mutex_lock(&THR_LOCK_isam);
  switch (mode) {
    case ISAM_PANIC_CLOSE:
      // A close frees its handle and takes THR_LOCK_isam itself: after each
      // one the walk starts again from the head of the list, which never
      // holds a freed handle.
      while (nisam_open_list) {
        auto* info = static_cast<isam_info*>(nisam_open_list->data);
        pthread_mutex_unlock(&THR_LOCK_isam);
        if (nisam_close(info)) error = last_error();
        pthread_mutex_lock(&THR_LOCK_isam);
      }
      break;
    case ISAM_PANIC_FLUSH:
      // Every lock goes before any is taken again, so that the state of a
      // table whose handles all hold locks reaches the file too.
      for (wz_list* node = nisam_open_list; node; node = node->next)
        if (int e = flush_and_unlock(static_cast<isam_info*>(node->data))) error = e;
      [[fallthrough]];
    case ISAM_PANIC_RELOCK:
      for (wz_list* node = nisam_open_list; node; node = node->next)
        if (int e = relock(static_cast<isam_info*>(node->data))) error = e;
      break;
    default:
      break;
  }
  pthread_mutex_unlock(&THR_LOCK_isam);
  // The log is stopped under THR_LOCK_isam, which nisam_log takes itself.
  if (mode == ISAM_PANIC_CLOSE && nisam_log(0)) error = last_error();
  if (error) {
    wz_errno = error;
    return -1;
  }
  return 0;
}
