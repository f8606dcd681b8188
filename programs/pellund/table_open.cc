// Opening, locking and checking the tables of a run (see
// programs/pellund/table_open.h).
#include "programs/pellund/table_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "programs/cli/shown.h"
#include "programs/cli/table_files.h"
#include "programs/pellund/table_swap.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

void close_kept(kept_fds* kept) {
  for (int* fd : {&kept->index_fd, &kept->data_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The group's kept descriptors, once its tables are closed, and its arrays.
void free_group(table_group* group) {
  if (group->kept)
    for (uint32_t i = 0; i < group->count; i++) close_kept(&group->kept[i]);
  wz_no_flags_free(group->tables);
  wz_no_flags_free(group->kept);
  *group = table_group{};
}

// The refusals of a table that opened, in their order: its message, or
// null when it may be compressed.
const char* refusal(const pack_session& session, isam_info* info) {
  const pellund_options& options = *session.options;
  isam_share* share = info->share;
  if (share->base.blobs) return "%s has blobs, can't pack it\n";
  if ((share->base.options & ISAM_OPT_COMPRESSED) && !options.join_table) {
    if (!options.force) return "%s is already compressed\n";
    if (options.verbose) fputs("Recompressing already compressed table\n", session.report.out);
    // Its rows are read like any table's; the lock below needs the data
    // to be writable in the engine's eyes.
    share->base.options &= ~ISAM_OPT_READ_ONLY_DATA;
  }
  if (!options.force && !options.join_table && share->state.records &&
      (share->state.records == 1 || share->state.data_file_length < 1024))
    return "%s is too small to compress\n";
  return nullptr;
}

}  // namespace

void report_link_refused(FILE* err, const char* link, const char* name) {
  shown_printf(err,
               "%s: The symbolic link '%s' belongs neither to the owner of its target nor to "
               "you; %s is not used\n",
               wz_progname, link, name);
}

int finish_pending(const pack_session& session, const table_job& job) {
  return job.named ? finish_pending_swap(job.files, cli_id_of(job.data), session.report.out,
                                         session.report.err)
                   : 0;
}

isam_info* open_isam_file(const pack_session& session, const table_job& job, int mode,
                          kept_fds* kept) {
  FILE* err = session.report.err;
  const bool wait = session.options->wait != 0;
  const char* name = job.name;
  *kept = {-1, -1};
  // Every symbolic link among the table's files must be one that may be
  // followed (programs/cli/table_files.h), before anything of it is read.
  if (job.look == CLI_LINK_REFUSED) {
    report_link_refused(err, job.refused, name);
    return nullptr;
  }
  isam_info* info = nisam_open(name, mode, wait ? ISAM_OPEN_WAIT_IF_LOCKED : 0);
  if (!info) {
    shown_printf(err, "%s gave error %d on open\n", name, wz_errno);
    return nullptr;
  }
  // Refused after its message: the table closed, then what was kept of it.
  auto refuse = [&] {
    nisam_close(info);
    close_kept(kept);
    return nullptr;
  };
  if (!cli_same_file(info->share->index_fd, job.index) ||
      !cli_same_file(info->data_fd, job.data)) {
    shown_printf(err, "%s: '%s' changed while it was opened; it is not used\n", wz_progname, name);
    return refuse();
  }
  // The files found are the files opened: kept from now on.
  kept->index_fd = ::fcntl(info->share->index_fd, F_DUPFD_CLOEXEC, 3);
  kept->data_fd = kept->index_fd < 0 ? -1 : ::fcntl(info->data_fd, F_DUPFD_CLOEXEC, 3);
  if (kept->data_fd < 0) {
    shown_printf(err, "%s gave error %d on open\n", name, errno);
    return refuse();
  }
  if (const char* message = refusal(session, info)) {
    shown_printf(err, message, name);
    return refuse();
  }
  // Held until the table is closed, so that no row changes between the
  // two passes.  Without --wait a lock held elsewhere fails the table.
  nisam_extra(info, wait ? ISAM_EXTRA_WAIT_LOCK : ISAM_EXTRA_NO_WAIT_LOCK);
  const int lock = mode == ISAM_MODE_READ_WRITE ? ISAM_LOCK_WRITE : ISAM_LOCK_READ;
  if (int error = nisam_lock_database(info, lock)) {
    shown_printf(err, "%s gave error %d on open\n", name, error);
    return refuse();
  }
  return info;
}

int new_group(table_group* group, uint32_t count) {
  *group = table_group{};
  group->tables = static_cast<isam_info**>(wz_malloc(count * sizeof(isam_info*), WZ_FATAL));
  group->kept = static_cast<kept_fds*>(wz_malloc(count * sizeof(kept_fds), WZ_FATAL));
  if (group->tables && group->kept) return 0;
  free_group(group);
  return 1;
}

bool add_to_group(const pack_session& session, table_group* group, const table_job& job,
                  int mode) {
  kept_fds* kept = &group->kept[group->count];
  isam_info* info = open_isam_file(session, job, mode, kept);
  if (!info) return false;
  group->tables[group->count++] = info;
  return true;
}

int open_isam_files(const pack_session& session, table_group* group, char** names,
                    uint32_t count) {
  if (new_group(group, count)) return 1;
  table_job job;
  for (uint32_t i = 0; i < count; i++) {
    make_table_job(&job, names[i], false, "");
    // An input whose replacement was finished now has other files than
    // those looked at.
    const int pending = finish_pending(session, job);
    if (pending == 2) make_table_job(&job, names[i], false, "");
    if (pending == 1 || !add_to_group(session, group, job, ISAM_MODE_READ_ONLY)) {
      close_group(group);
      return 1;
    }
  }
  isam_info** tables = group->tables;
  for (uint32_t i = 0; i + 1 < count; i++) {
    const isam_share* a = tables[i]->share;
    const isam_share* b = tables[i + 1]->share;
    bool same = a->base.record_length == b->base.record_length && a->base.fields == b->base.fields;
    for (uint32_t f = 0; same && f < a->base.fields; f++)
      same = (session.options->force || a->fields[f].type == b->fields[f].type) &&
             a->fields[f].length == b->fields[f].length;
    if (!same) {
      shown_printf(session.report.err, "%s: Tables '%s' and '%s' are not identical\n", wz_progname,
                   names[i], names[i + 1]);
      close_group(group);
      return 1;
    }
  }
  return 0;
}

int close_group(table_group* group) {
  const int error = mrg_close(group);
  free_group(group);
  return error;
}

