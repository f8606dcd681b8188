// Re-creating a table's index file from its own definitions: for a header
// of another kind or version, a nearly full table, a table without keys in
// use, or a compressed table being unpacked.  The data file is kept.
//
// The new index file is written under the temporary name beside the
// table's (".TMM"), created by the engine in the index file's held folder
// (mode 0600, never through a link) and held by this process from then on,
// opened as a table of its own (only when the engine opened that very file
// and the table's data file), locked, given the old state's counts and
// only then put in the old one's place, complete and synced
// (programs/cli/file_swap.h); the old handle is closed after that.  A new
// file is only ever removed while its name still denotes the file held.
// So the table is never unlocked on the way, a failure before the swap
// leaves the old index file untouched with the caller's handle on it, and a
// process killed anywhere leaves the old index file or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"

namespace {

// The definitions nisam_create takes, copied from an open table: the keys
// with their segment lists, the fields with their end marker.  A blob's
// length becomes the creation form (its length bytes + the pointer slot);
// unpacking a table of fixed rows gives every other field the plain type.
struct definitions {
  std::unique_ptr<isam_keydef[]> keydefs;
  std::unique_ptr<isam_recinfo[]> fields;

  bool copy(const isam_share* share, bool unpack) {
    const uint32_t keys = share->base.keys, count = share->base.fields + 1;
    keydefs.reset(new (std::nothrow) isam_keydef[std::max(keys, 1u)]);
    fields.reset(new (std::nothrow) isam_recinfo[count]);
    if (!keydefs || !fields) return false;
    std::copy(share->keydefs, share->keydefs + keys, keydefs.get());
    for (uint32_t i = 0; i < count; i++) {
      fields[i] = isam_recinfo{};
      fields[i].type = share->fields[i].type;
      fields[i].length = share->fields[i].length;
      if (fields[i].type == FT_BLOB)
        fields[i].length = static_cast<uint16_t>(fields[i].length + ISAM_BLOB_SLOT);
      else if (unpack && fields[i].type != FT_END && !(share->base.options & ISAM_OPT_DYNAMIC_ROWS))
        fields[i].type = FT_NORMAL;
    }
    return true;
  }
};

// Locks the new handle as the driver had locked the old one: the index
// file through the engine, the data file with lock_file, the engine told
// that the caller holds them.  0, or 1 after the message.
int lock_like_driver(torvane_job* job, isam_info* info, const char* name) {
  // As the driver claims a share: the data may be rewritten, and the
  // handle's locks are the caller's.
  info->share->read_locks = 0;
  info->share->base.options &= ~ISAM_OPT_READ_ONLY_DATA;
  if (info->lock_type == ISAM_LOCK_READ) info->lock_type = ISAM_LOCK_NONE;
  if (_nisam_readinfo(info, ISAM_LOCK_WRITE, 0)) {
    print_error(job, "Can't lock indexfile of '%s', error: %d", name, wz_errno);
    return 1;
  }
  info->share->write_locks++;
  info->lock_type = ISAM_LOCK_EXTERNAL;
  info->panic_lock_type = ISAM_LOCK_WRITE;
  return 0;
}

// The counts of the rows, which the data file still holds, carried over
// from the old state.
void carry_state(isam_info* to, const isam_share* from) {
  isam_share* share = to->share;
  isam_state& state = share->state;
  state.records = from->state.records;
  state.deleted = from->state.deleted;
  state.delete_link = from->state.delete_link;
  state.empty_bytes = from->state.empty_bytes;
  state.data_file_length = from->state.data_file_length;
  state.writer_stamp = to->own_stamp = from->state.writer_stamp;
  if (from->base.create_time) share->base.create_time = from->base.create_time;
}

// Whether fd is open on a regular file that this process has just
// created: its own, private, with no other link.
bool made_here(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// Holds the index file the engine has just created under the new name in
// the index file's held folder, when it is what this process made there:
// the job's descriptor of it, else -1 (nothing held).  The name is opened
// without following a link, so the file's own status tells.
int hold_created(torvane_job* job, const cli_place& at) {
  const int fd = ::openat(at.dir_fd, at.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int kept = made_here(fd) ? keep_new_file(job, table_part::kIndex, fd) : -1;
  ::close(fd);
  return kept;
}

}  // namespace

int recreate_database(torvane_job* job, isam_info** org_info, const char* name) {
  isam_info* info = *org_info;
  isam_share* share = info->share;
  const bool unpack =
      (share->base.options & ISAM_OPT_COMPRESSED) && (job->opt.testflag & TEST_UNPACK);
  definitions defs;
  if (!defs.copy(share, unpack)) {
    print_error(job, "Not Enough memory");
    return 1;
  }
  const wz_off_t data_length = wz_seek(info->data_fd, 0, SEEK_END, 0);
  if (data_length == WZ_POS_ERROR) {
    print_error(job, "Got error %d when trying to recreate indexfile", wz_errno);
    return 1;
  }
  uint32_t rows = 0;
  uint32_t max_rows = share->base.max_records;
  if (share->base.options & ISAM_OPT_COMPRESSED) {
    rows = max_rows = share->state.records;
  } else if (share->base.min_packed_length) {
    rows = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(data_length) / share->base.min_packed_length,
                           UINT32_MAX));
  }
  const uint32_t options =
      (share->base.options & ~ISAM_OPT_UNPACKING) | (unpack ? ISAM_OPT_UNPACKING : 0);

  // The new file beside the index file, in its held folder; the new name
  // is claimed under the rules of every temporary file (never through a
  // link, a stray regular file only under --force) and handed to the
  // engine's exclusive creation there, private from the start.
  const cli_place at = {job->index.file.folder.fd(), job->index.new_base, job->index.new_name};
  const int claimed = create_new_file(job, table_part::kIndex);
  if (claimed < 0) return 1;
  wz_close(claimed, 0);
  delete_new_file(job, table_part::kIndex);
  if (nisam_create_at(at.dir_fd, at.base, 0600, share->base.keys, defs.keydefs.get(),
                      defs.fields.get(), std::max(rows, max_rows), share->base.reserved_records,
                      ISAM_CREATE_INDEX_ONLY, options, data_length)) {
    print_error(job, "Got error %d when trying to recreate indexfile", wz_errno);
    return 1;
  }
  // What stands under the new name must be the file the engine created:
  // this user's, private and of one link.  Anything else was put there by
  // someone else, and is neither written nor removed.
  const int created = hold_created(job, at);
  if (created < 0) {
    report_not_ours(job, at.shown);
    return 1;
  }

  const int open_flags = (job->opt.testflag & TEST_WAIT) ? ISAM_OPEN_WAIT_IF_LOCKED : 0;
  isam_info* fresh = nisam_open(at.shown, ISAM_MODE_READ_WRITE, open_flags);
  if (!fresh) {
    print_error(job, "Got error %d when trying to open re-created indexfile", wz_errno);
    delete_new_file(job, table_part::kIndex);
    return 1;
  }
  // The engine opened them by name: they must be the file created and the
  // table's data file.
  const bool index_ours = wz_same_file(cli_id_of_fd(fresh->share->index_fd), cli_id_of_fd(created));
  if (!index_ours || !wz_same_file(cli_id_of_fd(fresh->data_fd), cli_id_of_fd(job->data.fd))) {
    if (index_ours)
      print_error(job, "'%s' changed while it was opened; it is not used", name);
    else
      report_not_ours(job, at.shown);
    nisam_close(fresh);
    delete_new_file(job, table_part::kIndex);
    lock_file(job, info->data_fd, 0, ISAM_LOCK_WRITE, "datafile of", name);
    return 1;
  }
  int failed = lock_like_driver(job, fresh, name);
  if (!failed) {
    carry_state(fresh, share);
    failed = update_state_info(job, fresh, UPDATE_TIME | UPDATE_STAT) ||
             change_to_newfile(job, table_part::kIndex);
  }
  if (failed) {
    // Closing the new handle's data descriptor drops the process's lock on
    // the data file, which the old handle's descriptor held: taken again.
    nisam_close(fresh);
    delete_new_file(job, table_part::kIndex);
    lock_file(job, info->data_fd, 0, ISAM_LOCK_WRITE, "datafile of", name);
    return 1;
  }
  // The old handle's locks go with it, those of the data file too: the new
  // handle takes that lock again.
  nisam_close(info);
  *org_info = fresh;
  return lock_file(job, fresh->data_fd, 0, ISAM_LOCK_WRITE, "datafile of", name);
}
