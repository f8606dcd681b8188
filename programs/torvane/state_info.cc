// Writing a checked or repaired table's state back: the times and key
// statistics in the base block, then the state block.
#include <ctime>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

// Writes one part of the base in place; nothing when the stored base is
// too short to hold it.  0, or 1 after the message.
int write_base_part(torvane_job* job, isam_share* share, isam_base_part part) {
  uchar bytes[ISAM_BASE_PART_MAX];
  wz_off_t pos = 0;
  const size_t length = isam_base_part_encode(share->state.header, share->base, part,
                                              share->state.keys_in_use, bytes, &pos);
  if (length && wz_pwrite(share->index_fd, bytes, length, pos, WZ_ALL_OR_ERROR)) {
    print_error(job, "%d when updating keyfile", wz_errno);
    return 1;
  }
  return 0;
}

}  // namespace

int update_state_info(torvane_job* job, isam_info* info, uint32_t what) {
  isam_share* share = info->share;
  isam_base& base = share->base;
  if (what & (UPDATE_TIME | UPDATE_STAT | UPDATE_SORT)) {
    uchar times[ISAM_BASE_PART_MAX];
    wz_off_t pos = 0;
    // A base that ends before the times holds none of the parts.
    if (!isam_base_part_encode(share->state.header, base, isam_base_part::kTimes, 0, times, &pos)) {
      fputs("Internal error: Trying to change base of old table\n", job->err);
    } else {
      if (what & UPDATE_TIME) {
        base.check_time = static_cast<uint32_t>(time(nullptr));
        if (!base.create_time) base.create_time = base.check_time;
        if (write_base_part(job, share, isam_base_part::kTimes)) return 1;
      }
      if ((what & (UPDATE_STAT | UPDATE_SORT)) &&
          (write_base_part(job, share, isam_base_part::kRowsPerKey) ||
           write_base_part(job, share, isam_base_part::kSortKey)))
        return 1;
    }
  }
  // The state goes out now, whatever locks the handles count; the index
  // file's lock stays with the caller.
  const uint32_t read_locks = share->read_locks, write_locks = share->write_locks;
  share->read_locks = share->write_locks = 0;
  const int failed = _nisam_writeinfo(info, ISAM_WRITEINFO_KEEP_LOCK);
  share->read_locks = read_locks;
  share->write_locks = write_locks;
  if (failed) {
    print_error(job, "%d when updating keyfile", wz_errno);
    return 1;
  }
  return 0;
}
