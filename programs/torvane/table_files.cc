// Whole-file locks of the table's files, the write-out of the key cache
// and the test of whether a table is nearly full.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

int lock_file(torvane_job* job, int fd, wz_off_t start, int lock_type, const char* what,
              const char* name) {
  const int type = lock_type == ISAM_LOCK_READ    ? WZ_F_RDLCK
                   : lock_type == ISAM_LOCK_WRITE ? WZ_F_WRLCK
                                                  : WZ_F_UNLCK;
  const wz_flags flags = WZ_WAIT_IF_FULL | ((job->opt.testflag & TEST_WAIT) ? 0 : WZ_NO_WAIT);
  if (wz_lock(fd, type, start, 0, flags)) {
    print_error(job, " %d when %s %s '%s'", wz_errno, type == WZ_F_UNLCK ? "unlocking" : "locking",
                what, name);
    job->error_printed = false;
    job->lock_failed = true;
    return 1;
  }
  return 0;
}

int flush_blocks(torvane_job* job, int file) {
  if (flush_key_blocks(dflt_key_cache, file, FLUSH_RELEASE)) {
    print_error(job, "%d when trying to write bufferts", errno);
    return 1;
  }
  end_key_cache(dflt_key_cache, true);
  return 0;
}

namespace {

// Whether a file's real length passes limit × factor (the product cut to a
// 32-bit length, as the limit is).
bool beyond(int fd, uint32_t limit, double factor) {
  const wz_off_t size = wz_seek(fd, 0, SEEK_END, 0);
  return size != WZ_POS_ERROR && size > static_cast<wz_off_t>(static_cast<uint32_t>(limit * factor));
}

}  // namespace

int test_if_almost_full(isam_info* info) {
  isam_share* share = info->share;
  double factor = 0.9;
  if (share->base.options & ISAM_OPT_COMPRESSED) {
    // Rows are never added: the data file is full only at the end of what
    // its pointers address.
    factor = 1.0;
    const uint32_t width = share->active_pointer_bytes;
    share->base.max_data_file_length = width >= 4 ? ISAM_NO_LINK : 1u << (8 * width);
  }
  return beyond(share->index_fd, share->base.max_key_file_length, factor) ||
         beyond(info->data_fd, share->base.max_data_file_length, factor);
}
