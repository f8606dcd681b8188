// nisam_close: gives back the handle's locks and caches, leaves the open
// list, and frees the share with its last handle.  Every step runs even
// after an earlier one failed; the last failure is the one reported.
#include <cerrno>

#include "engine/blob.h"
#include "engine/index_file.h"
#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

int nisam_close(isam_info* info) {
  int error = 0;
  isam_share* share = info->share;
  pthread_mutex_lock(&THR_LOCK_isam);
  if (info->lock_type == ISAM_LOCK_EXTERNAL) info->lock_type = ISAM_LOCK_NONE;
  if (info->lock_type != ISAM_LOCK_NONE && nisam_lock_database(info, ISAM_LOCK_NONE))
    error = wz_errno;

  bool last;
  {
    wz_mutex_guard guard(&share->mutex);
    if (share->base.options & ISAM_OPT_READ_ONLY_DATA) {
      // Open counted a read lock (and for a temporary table a write lock)
      // that no unlock gives back: the lock calls pass these tables by.
      share->read_locks--;
      if (info->lock_type == ISAM_LOCK_WRITE) share->write_locks--;
      info->lock_type = ISAM_LOCK_NONE;
    }
    if (info->opt_flag & (ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE)) {
      if (end_io_cache(&info->record_cache)) error = wz_errno;
      info->opt_flag &= ~(ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE);
    }
    last = --share->open_count == 0;
    nisam_open_list = list_delete(nisam_open_list, &info->open_list);
  }

  if (last) {
    if (flush_key_blocks(dflt_key_cache, share->index_fd, FLUSH_RELEASE)) error = errno;
    if (_nisam_index_file_close(share->index_file, &share->file_lock)) error = wz_errno;
    if (share->mapped_data && _nisam_unmap_file(info)) error = wz_errno;
    wz_no_flags_free(share->decode_trees);
    wz_no_flags_free(share->decode_tables);
    thr_lock_delete(&share->lock);
    pthread_mutex_destroy(&share->mutex);
    wz_no_flags_free(share);
    info->share = nullptr;
  }
  pthread_mutex_unlock(&THR_LOCK_isam);

  if (wz_close(info->data_fd, 0)) error = wz_errno;
  if (nisam_log_file >= 0) _nisam_log_command(ISAM_LOG_CLOSE, info, nullptr, 0, error);
  wz_no_flags_free(info->row_alloc);
  _nisam_blob_free(info);
  wz_no_flags_free(info);
  if (error) {
    wz_errno = error;
    return -1;
  }
  return 0;
}
