// pellund's run on the frame: the tables in order, each opened, locked and
// checked, then compressed alone or joined; the reminder and the status.
#include <sys/stat.h>

#include <cstring>

#include "programs/cli/table_files.h"
#include "programs/pellund/pack_state.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "programs/pellund/pellund.h"
#include "programs/pellund/table_swap.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

namespace {

cli_run* current_run = nullptr;

void close_handles(isam_info** tables, uint32_t count) {
  while (count) nisam_close(tables[--count]);
}

// The refusals of a table that opened, in their order: its message, or
// null when it may be compressed.
const char* refusal(isam_info* info) {
  isam_share* share = info->share;
  if (share->base.blobs) return "%s has blobs, can't pack it\n";
  if ((share->base.options & ISAM_OPT_COMPRESSED) && !join_table) {
    if (!force_pack) return "%s is already compressed\n";
    if (verbose) fputs("Recompressing already compressed table\n", pellund_out());
    // Its rows are read like any table's; the lock below needs the data
    // to be writable in the engine's eyes.
    share->base.options &= ~ISAM_OPT_READ_ONLY_DATA;
  }
  if (!force_pack && !join_table && share->state.records &&
      (share->state.records == 1 || share->state.data_file_length < 1024))
    return "%s is too small to compress\n";
  return nullptr;
}

}  // namespace

FILE* pellund_out() { return current_run ? current_run->out : stdout; }
FILE* pellund_err() { return current_run ? current_run->err : stderr; }

isam_info* open_isam_file(const char* name, int mode) {
  // An earlier run killed between the replacement of the two files left
  // the table without its index: that replacement is finished first (it
  // reads nothing behind a link that may not be followed).
  if (finish_pending_swap(name) == 1) return nullptr;
  // Every symbolic link among the table's files must be one that may be
  // followed (programs/cli/table_files.h), before anything of it is read.
  cli_table_file index, data;
  if (cli_table_files(name, &index, &data) == CLI_LINK_REFUSED) {
    fprintf(pellund_err(),
            "%s: The symbolic link '%s' belongs neither to the owner of its target nor to you; "
            "%s is not used\n",
            wz_progname, index.refused[0] ? index.refused : data.refused, name);
    return nullptr;
  }
  isam_info* info = nisam_open(name, mode, opt_wait ? ISAM_OPEN_WAIT_IF_LOCKED : 0);
  if (!info) {
    fprintf(pellund_err(), "%s gave error %d on open\n", name, wz_errno);
    return nullptr;
  }
  if (!cli_same_file(info->share->index_fd, index) || !cli_same_file(info->data_fd, data)) {
    fprintf(pellund_err(), "%s: '%s' changed while it was opened; it is not used\n", wz_progname,
            name);
    nisam_close(info);
    return nullptr;
  }
  if (const char* message = refusal(info)) {
    fprintf(pellund_err(), message, name);
    nisam_close(info);
    return nullptr;
  }
  // Held until the table is closed, so that no row changes between the
  // two passes.  Without --wait a lock held elsewhere fails the table.
  nisam_extra(info, opt_wait ? ISAM_EXTRA_WAIT_LOCK : ISAM_EXTRA_NO_WAIT_LOCK);
  const int lock = mode == ISAM_MODE_READ_WRITE ? ISAM_LOCK_WRITE : ISAM_LOCK_READ;
  if (int error = nisam_lock_database(info, lock)) {
    fprintf(pellund_err(), "%s gave error %d on open\n", name, error);
    nisam_close(info);
    return nullptr;
  }
  return info;
}

int open_isam_files(table_group* group, char** names, uint32_t count) {
  *group = table_group{};
  auto** tables = static_cast<isam_info**>(wz_malloc(count * sizeof(isam_info*), WZ_FATAL));
  if (!tables) return 1;
  for (uint32_t i = 0; i < count; i++) {
    tables[i] = open_isam_file(names[i], ISAM_MODE_READ_ONLY);
    if (!tables[i]) {
      close_handles(tables, i);
      wz_no_flags_free(tables);
      return 1;
    }
  }
  for (uint32_t i = 0; i + 1 < count; i++) {
    const isam_share* a = tables[i]->share;
    const isam_share* b = tables[i + 1]->share;
    bool same = a->base.record_length == b->base.record_length && a->base.fields == b->base.fields;
    for (uint32_t f = 0; same && f < a->base.fields; f++)
      same = (force_pack || a->fields[f].type == b->fields[f].type) && a->fields[f].length == b->fields[f].length;
    if (!same) {
      fprintf(pellund_err(), "%s: Tables '%s' and '%s' are not identical\n", wz_progname, names[i],
              names[i + 1]);
      close_handles(tables, count);
      wz_no_flags_free(tables);
      return 1;
    }
  }
  group->tables = tables;
  group->count = count;
  return 0;
}

int close_group(table_group* group) {
  const int error = mrg_close(group);
  wz_no_flags_free(group->tables);
  *group = table_group{};
  return error;
}

int pellund_main(cli_run* run, int argc, char** argv) {
  current_run = run;
  keys_to_rebuild = 0;
  int status = 0;
  if (get_options(run, argc, argv, &status)) {
    bool any_failed = false, any_done = false;
    if (!join_table) {
      for (int i = 0; i < run->argc; i++) {
        // A table whose replacement an earlier run left unfinished is
        // compressed once it is finished: nothing more is asked of it.
        const int pending = finish_pending_swap(run->argv[i]);
        if (pending) {
          (pending == 2 ? any_done : any_failed) = true;
          continue;
        }
        isam_info* info = open_isam_file(run->argv[i], ISAM_MODE_READ_WRITE);
        if (!info) {
          any_failed = true;
          continue;
        }
        auto** tables = static_cast<isam_info**>(wz_malloc(sizeof(isam_info*), WZ_FATAL));
        if (!tables) {
          nisam_close(info);
          any_failed = true;
          continue;
        }
        tables[0] = info;
        table_group group{};
        group.tables = tables;
        group.count = 1;
        if (compress(&group, nullptr))
          any_failed = true;
        else
          any_done = true;
      }
    } else {
      table_group group{};
      if (open_isam_files(&group, run->argv, static_cast<uint32_t>(run->argc)) ||
          compress(&group, join_table))
        any_failed = true;
      else
        any_done = true;
    }
    if (any_done && keys_to_rebuild && !silent)
      fputs("Remember to run torvane -rq on compressed databases\n", run->out);
    status = any_failed ? 2 : 0;
  }
  const int end_flags = verbose ? WZ_CHECK_OPEN_FILES | WZ_SHOW_USAGE : WZ_CHECK_OPEN_FILES;
  status = cli_finish(run, status, end_flags);
  current_run = nullptr;
  return status;
}
