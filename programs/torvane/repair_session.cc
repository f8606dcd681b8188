// The set-up and tear-down of a repair's pass, shared by both repairs.
#include "programs/torvane/repair_session.h"

#include <cstdint>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

// Prepares one repair pass over a table and undoes it again, with the session carrying everything
// between the two halves. Setting up goes from the read cache to the write cache, the row buffer,
// the new file and last the scan positions, returning at the first failure. Tearing down therefore
// has to cope with a session filled only part way, which it does by testing the descriptor and the
// write cache flag.
int open_repair(repair_session* s, bool async_read, const char* no_memory) {
  torvane_job* job = s->job;
  isam_info* info = s->info;
  isam_share* share = info->share;
  const torvane_options& opt = job->opt;
  repair_sort_state& sort_info = s->sort_info;
  s->unpack = opt.testflag & TEST_UNPACK;
  s->new_header_length = s->unpack ? 0 : share->data_start;
  // Nulls record and buff before the first possible failure, so close_repair never frees pointers
  // left from an earlier step.
  sort_info = repair_sort_state{};
  if (init_io_cache(&s->read_cache, info->data_fd, opt.read_buffer_length, IO_READ,
                    share->data_start, async_read, WZ_REPORT))
    return 1;
  if (!opt.rep_quick) {
    // The new file does not exist yet, so the cache starts with descriptor -1 and gets the real
    // one once the header is copied.
    if (init_io_cache(&info->record_cache, -1, opt.write_buffer_length, IO_WRITE,
                      s->new_header_length, async_read, WZ_REPORT | WZ_WAIT_IF_FULL))
      return 1;
    s->write_cache = true;
    info->opt_flag |= ISAM_HANDLE_WRITE_CACHE;
  }
  if (!(sort_info.record = static_cast<uchar*>(wz_malloc(share->base.record_length, 0)))) {
    print_error(job, "%s", no_memory);
    return 1;
  }
  if (!opt.rep_quick) {
    // The descriptor is stored before the copy is tried, so a failed copy still leaves
    // close_repair a file to close and delete.
    if ((s->new_data_fd = create_new_file(job, table_part::kData)) < 0 ||
        filecopy(job, s->new_data_fd, info->data_fd, 0, s->new_header_length, "datafile-header"))
      return 1;
    if (s->unpack) share->base.options &= ~ISAM_OPT_COMPRESSED;
    share->state.delete_link = ISAM_NO_LINK;
    info->record_cache.fd = s->new_data_fd;
    info->record_cache.seek_pending = 1;
  }
  sort_info.info = info;
  // Reading and writing positions can differ: with data_start 400, unpacking reads from 400 but
  // places the first row at 0.
  sort_info.next_pos = sort_info.max_pos = share->data_start;
  sort_info.pos = s->new_header_length;
  sort_info.file_end = s->read_cache.file_end;
  sort_info.rewrite = !opt.rep_quick;
  sort_info.new_data_type = share->data_type;
  if (s->unpack && share->data_type == ISAM_DATA_COMPRESSED)
    sort_info.new_data_type =
        (share->base.options & ISAM_OPT_DYNAMIC_ROWS) ? ISAM_DATA_DYNAMIC : ISAM_DATA_FIXED;
  return 0;
}

void close_repair(repair_session* s, bool failed) {
  isam_info* info = s->info;
  repair_sort_state& sort_info = s->sort_info;
  if (failed) {
    if (s->new_data_fd >= 0) {
      info->record_cache.fd = -1;  // what it still holds goes nowhere
      wz_close(s->new_data_fd, 0);
      delete_new_file(s->job, table_part::kData);
    }
    s->job->out_flag &= ~NEW_DATA_FILE;
  }
  // After success the descriptor is only forgotten here, not closed, so the caller must have taken
  // it over by now.
  s->new_data_fd = -1;
  wz_no_flags_free(sort_info.record);
  wz_no_flags_free(sort_info.buff);
  sort_info.record = sort_info.buff = nullptr;
  sort_info.buff_length = 0;
  end_io_cache(&s->read_cache);
  if (s->write_cache) end_io_cache(&info->record_cache);
  s->write_cache = false;
  info->opt_flag &= ~(ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE);
}
