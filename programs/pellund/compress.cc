// The compression of one group (see programs/pellund/compress.h).
#include "programs/pellund/compress.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/cli/shown.h"
#include "programs/pellund/huff_codes.h"
#include "programs/pellund/pack_choice.h"
#include "programs/pellund/pack_encode.h"
#include "programs/pellund/pack_state.h"
#include "programs/pellund/table_open.h"
#include "programs/pellund/table_swap.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_copy.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

cli_file_id id_of(bool exists, const struct stat& st) {
  return exists ? cli_file_id{true, st.st_dev, st.st_ino} : cli_file_id{false, 0, 0};
}

// The permission bits all the group's files have, from the descriptors
// kept of them.
mode_t narrowest(const table_group* group) {
  mode_t bits = 0777;
  for (uint32_t i = 0; i < group->count; i++) {
    for (const int fd : {group->kept[i].index_fd, group->kept[i].data_fd}) {
      struct stat st;
      bits &= ::fstat(fd, &st) == 0 ? st.st_mode : 0;
    }
  }
  return bits;
}

// The join's new table must be none of its inputs, and its files are
// replaced only with --force and only when they are regular files.  What
// stood there is what the names must still lead to when the new files go
// in place (*old); the new files take nothing of it: they are this run's,
// made anew, and where they replace files, they get no permission bit that
// any of the joined tables' files lacks.
bool join_target_allowed(const pack_session& session, const table_group* group,
                         const table_files& files, old_files* old) {
  struct stat index_st{}, data_st{};
  const bool index_exists =
      files.index_dir >= 0 &&
      ::fstatat(files.index_dir, files.index_base, &index_st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool data_exists =
      files.data_dir >= 0 &&
      ::fstatat(files.data_dir, files.data_base, &data_st, AT_SYMLINK_NOFOLLOW) == 0;
  const cli_file_id index_id = id_of(index_exists, index_st);
  const cli_file_id data_id = id_of(data_exists, data_st);
  for (uint32_t i = 0; i < group->count; i++) {
    const kept_fds& input = group->kept[i];
    if (wz_same_file(cli_id_of_fd(input.index_fd), index_id) ||
        wz_same_file(cli_id_of_fd(input.data_fd), data_id)) {
      shown_printf(session.report.err, "%s: '%s' is one of the tables joined\n", wz_progname,
                   files.index);
      return false;
    }
  }
  const struct {
    bool exists;
    const struct stat* st;
    const char* name;
  } targets[] = {{index_exists, &index_st, files.index}, {data_exists, &data_st, files.data}};
  for (const auto& target : targets) {
    if (target.exists &&
        ((session.options->create_flags & O_EXCL) || !S_ISREG(target.st->st_mode))) {
      wz_error(WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, target.name, EEXIST);
      return false;
    }
  }
  *old = {-1, -1, index_exists || data_exists ? narrowest(group) : mode_t{0777},
          index_id, data_id};
  return true;
}

// Creates a new file of this run (programs/cli/file_swap.h: in its held
// folder, never through a link, an existing regular file replaced only
// with --force, private until it is put in place); a refusal of something
// planted under the name is reported as a failed create, and so is a
// folder that could not be held (`why`: the error of its look).
int create_new(const pack_session& session, const cli_place& at, int why) {
  const int flags = session.options->create_flags;
  if (at.dir_fd < 0) {
    wz_errno = why;
    wz_error(WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, at.shown, why);
    return -1;
  }
  const int fd = cli_create_new_file(at, flags, WZ_REPORT);
  if (fd == CLI_NEW_FILE_TAKEN) {
    report_not_ours(session.report.err, at.shown);
    return -1;
  }
  if (fd < 0 && !(flags & O_EXCL) && wz_errno == EEXIST)
    wz_error(WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, at.shown, EEXIST);
  return fd;
}

// Copies the finished file in tmp_dir (open on from_fd, at `from`) to the
// new data file beside the table (created as any new file, its descriptor
// left in *to_fd) and removes it there, while the name still denotes it.
int copy_beside(const pack_session& session, int from_fd, const cli_place& from,
                const cli_place& to, int* to_fd) {
  const int out = create_new(session, to, 0);
  if (out < 0) return 1;
  *to_fd = out;
  auto* buffer = static_cast<uchar*>(wz_malloc(FILE_BUFFER_LENGTH, WZ_REPORT));
  int error = !buffer;
  for (wz_off_t at = 0; !error;) {
    const size_t got = wz_pread(from_fd, buffer, FILE_BUFFER_LENGTH, at, WZ_REPORT);
    if (got == WZ_IO_ERROR) error = 1;
    if (got == 0 || error) break;
    error = wz_write(out, buffer, got, WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
    at += static_cast<wz_off_t>(got);
  }
  wz_no_flags_free(buffer);
  if (!error && cli_remove_new_file(from, from_fd, WZ_REPORT)) error = 1;
  return error;
}

// The new index: the first table's header with the compressed state,
// forced to disk; its descriptor is left in *fd.
// Once the compressed state is written, a table with keys needs them
// rebuilt (the reminder).
int write_new_index(pack_session* session, table_group* group, const cli_place& at, int why,
                    bool join, uint32_t data_length, int* fd) {
  if ((*fd = create_new(*session, at, why)) < 0) return 1;
  isam_info* first = group->tables[0];
  const uint32_t crc = session->checksum;
  if (join && copy_index_header(first, *fd)) return 1;
  if (first->share->base.keys) session->keys_to_rebuild = true;
  return join ? save_state_mrg(*fd, group, data_length, crc) || wz_sync(*fd, WZ_REPORT)
              : save_state(first, group, data_length, crc, *fd);
}

uint64_t old_data_length(const table_group* group) {
  uint64_t length = 0;
  for (uint32_t i = 0; i < group->count; i++) {
    const isam_state& state = group->tables[i]->share->state;
    length += uint64_t{state.data_file_length} - state.empty_bytes;
  }
  return length;
}

// Removes what this run created when the table was not compressed (while
// the names still denote those files): its new index, and a join's new
// data file too (a failed join leaves no part of a table); a single
// table's new data file stays, as the next run's refusal to create it
// again says.
void remove_new_files(const table_job& target, bool join, int index_fd, int data_fd) {
  cli_remove_new_file(new_index_place(target.files), index_fd, 0);
  if (join) cli_remove_new_file(work_place(target), data_fd, 0);
}

}  // namespace

int compress(pack_session* session, table_group* group, const table_job& target, bool join) {
  const pellund_options& options = *session->options;
  const bool test_only = options.test_only;
  isam_info* first = group->tables[0];
  const uint32_t fields = first->share->base.fields;
  const pack_report& steps = session->report;
  FILE* out = steps.out;
  FILE* err = steps.err;
  const bool report = steps.progress || steps.verbose;
  wz_queue* queue = &session->queue;
  bit_buffer* file_buffer = &session->file_buffer;
  *queue = wz_queue{};
  *file_buffer = bit_buffer{};
  session->checksum = 0;
  uint32_t value_bytes = 0;
  const table_files& files = target.files;
  const char* work = target.work;
  const cli_place work_at = work_place(target);
  // Named in the messages: the data file, or the join's name.
  const char* old_name = join ? target.name : files.data;
  column_stats* columns = nullptr;
  huffman_tree* trees = nullptr;
  int fd = -1;                      // the file the rows are written to (work)
  int data_fd = -1, index_fd = -1;  // the new files beside the table
  bool created = false;

  if (!target.named || !work[0] || (!join && options.backup && !target.backup[0])) {
    // A table's own refused link stopped its open: only a join's new
    // table, named after the inputs were opened, is refused here.
    if (target.look == CLI_LINK_REFUSED) {
      report_link_refused(err, target.refused, old_name);
    } else {
      shown_printf(err, "%s: a name of '%s' is too long\n", wz_progname, first->open_name);
      old_name = first->open_name;
    }
    // The messages go before the close, which frees the handles' names.
    shown_printf(err, "Aborted: %s is not compressed\n", old_name);
    close_group(group);
    return -1;
  }
  const bool use_tmpdir = strcmp(work, files.new_data) != 0;
  const uint64_t old_length = old_data_length(group);
  int tree_count = -1;
  uint32_t symbols = 0, header_length = 0;
  uint64_t new_length = 0;
  int result = 1;
  int placed = 0;  // what put_new_table gave
  // A single table's files as the run opened them: the status its new
  // files take, and what its names must still lead to (a join's target:
  // join_target_allowed).
  const kept_fds& opened = group->kept[0];
  old_files old{-1, -1, 0777, {}, {}};
  if (!join)
    old = {opened.index_fd, opened.data_fd, 0777, cli_id_of_fd(opened.index_fd),
           cli_id_of_fd(opened.data_fd)};
  const cli_place backup = backup_place(target);

  if (group_records(group, &group->records)) {
    shown_printf(err, "%s: %s holds more than 4294967295 rows\n", wz_progname, old_name);
    goto aborted;
  }
  if (join && !test_only && !join_target_allowed(*session, group, files, &old)) goto aborted;
  // Owners kept or nothing done: refused before anything is made.
  if (!join && !test_only && !cli_owners_kept(opened.index_fd, opened.data_fd)) {
    shown_printf(err,
                 "%s: Can't give the new files of %s their owner; run pellund as the "
                 "table's owner\n",
                 wz_progname, old_name);
    goto aborted;
  }
  if (!test_only) {
    if ((fd = create_new(*session, work_at, target.error)) < 0) goto aborted;
    created = true;
  }
  if (report)
    shown_printf(out, "Compressing %s: (%lu records)\n", join ? files.data : old_name,
                 static_cast<unsigned long>(group->records));
  if (!(columns = init_huff_count(first, group->records))) goto aborted;
  if (report) {
    fputs("- Calculating statistics\n", out);
    fflush(out);
  }
  if (get_statistic(group, columns, steps, &session->checksum)) goto aborted;
  if (init_queue(queue, 256, 0, false, compare_huff_elements, nullptr)) goto aborted;
  check_counts(columns, fields, group->records, queue, steps);
  if (!(trees = make_huff_trees(columns, fields, queue))) goto aborted;
  if ((tree_count = join_same_trees(columns, fields, queue, steps)) < 0) goto aborted;
  if (make_huff_decode_table(trees, fields)) goto aborted;
  if (init_file_buffer(file_buffer, fd, ISAM_PACK_HEADER_LENGTH, test_only)) goto aborted;
  if (write_field_info(file_buffer, columns, fields, static_cast<uint32_t>(tree_count)) ||
      !(symbols = write_huff_tree(file_buffer, trees, fields, &value_bytes, out, err))) {
    end_file_buffer(file_buffer);
    goto aborted;
  }
  header_length = static_cast<uint32_t>(file_buffer_position(file_buffer));

  if (report) {
    fputs("- Compressing file\n", out);
    fflush(out);
  }
  result = compress_isam_file(group, columns, file_buffer, options.packlength, steps) != 0;
  new_length = file_buffer_position(file_buffer);
  if (!result && !test_only) {
    const uchar tail[ISAM_PACK_FILE_TAIL] = {};
    result = wz_pwrite(fd, tail, sizeof tail, static_cast<wz_off_t>(new_length),
                       WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
  }
  if (!result)
    result = write_header(file_buffer, group, header_length, static_cast<uint32_t>(tree_count),
                          symbols, value_bytes, new_length);
  end_file_buffer(file_buffer);
  if (options.verbose && group->records)
    fprintf(out, "Min record length: %6d   Max length: %6d   Mean total length: %6lu\n",
            static_cast<int>(group->min_packed_length), static_cast<int>(group->max_packed_length),
            static_cast<unsigned long>(new_length / group->records));
  free_counts_and_tree_and_queue(trees, fields, columns, fields, queue);

  if (!test_only && !result) {
    // Both new files complete beside the table before anything of it
    // changes, each kept open from its creation to its swap; the
    // encoder's write guard keeps new_length in 32 bits.
    if (use_tmpdir) {
      if (copy_beside(*session, fd, work_at, new_data_place(files), &data_fd)) result = 1;
      if (wz_close(fd, WZ_REPORT)) result = 1;
      fd = -1;
    } else {
      data_fd = fd;
      fd = -1;
    }
    if (!result && write_new_index(session, group, new_index_place(files), target.error, join,
                                   static_cast<uint32_t>(new_length), &index_fd))
      result = 1;
    if (!result) {
      placed = put_new_table(files, options.backup ? &backup : nullptr, old, data_fd, index_fd,
                             err);
      if (placed) result = 1;
    }
  }
  if (close_group(group)) result = 1;
  // Nothing of the table changed (a put_new_table result of 1 says so).
  if (result && placed <= 1 && !test_only)
    remove_new_files(target, join, index_fd, data_fd >= 0 ? data_fd : fd);
  // The files were forced to disk before they went in place: a close that
  // fails now is reported and changes nothing.
  for (const int open : {fd, data_fd, index_fd})
    if (open >= 0) wz_close(open, WZ_REPORT);
  if (placed == 2) {
    shown_printf(err, "%s: %s is only partly in place; running pellund on it again finishes it\n",
                 wz_progname, old_name);
    return -1;
  }
  if (placed == 3) {
    // The table is the compressed one; the failed sync was reported.
    shown_printf(err, "%s: %s is compressed, but not known to be safe on disk\n", wz_progname,
                 old_name);
    return -1;
  }
  if (result) {
    shown_printf(err, "Aborting: %s is not compressed\n", old_name);
    return -1;
  }
  if (report) {
    if (old_length)
      shown_printf(out, "%.4g%%     \n",
                   (static_cast<double>(old_length) - static_cast<double>(new_length)) * 100.0 /
                       static_cast<double>(old_length));
    else
      fputs("Empty file saved in compressed format\n", out);
  }
  return 0;

aborted:
  free_counts_and_tree_and_queue(trees, fields, columns, fields, queue);
  if (created && join) cli_remove_new_file(work_at, fd, 0);
  if (fd >= 0) wz_close(fd, 0);
  close_group(group);
  shown_printf(err, "Aborted: %s is not compressed\n", old_name);
  return -1;
}
