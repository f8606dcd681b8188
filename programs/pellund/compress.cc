// The compression of one group: statistics, trees, codes, the new data
// file and the new index under temporary names, then both put in place
// (programs/pellund/table_swap.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "engine/nisam_maint.h"
#include "programs/cli/file_swap.h"
#include "programs/pellund/huff_codes.h"
#include "programs/pellund/pack_choice.h"
#include "programs/pellund/pack_encode.h"
#include "programs/pellund/pack_state.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/pack_writer.h"
#include "programs/pellund/pellund.h"
#include "programs/pellund/table_swap.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_copy.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// The names one compression works with.
struct compress_names {
  char old_name[WZ_NAME_LEN];  // named in the messages: the data file, or the join's name
  table_files files;           // the table's files and their new files
  char work[WZ_NAME_LEN];      // where the rows are written: files.new_data or in tmp_dir
  char backup[WZ_NAME_LEN];    // the ".OLD" name, with --backup
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether two names lie in the same directory.
bool same_directory(const char* a, const char* b) {
  char dir_a[WZ_NAME_LEN], dir_b[WZ_NAME_LEN];
  if (!dirname_part(dir_a, a)) strcpy(dir_a, ".");
  if (!dirname_part(dir_b, b)) strcpy(dir_b, ".");
  struct stat st_a, st_b;
  return ::stat(dir_a, &st_a) == 0 && ::stat(dir_b, &st_b) == 0 && same_file(st_a, st_b);
}

bool set_names(const table_group* group, const char* join_name, compress_names* names) {
  const isam_info* first = group->tables[0];
  if (join_name) {
    strmake(names->old_name, join_name, WZ_NAME_LEN - 1);
    if (!pending_table_files(join_name, &names->files)) return false;
  } else {
    const uint32_t link = backup ? 0 : FNF_RESOLVE_LINK;
    if (!fn_format(names->old_name, first->open_name, "", ".ISD",
                   FNF_REPLACE_EXT | FNF_UNPACK_DIR | link | FNF_SAFE) ||
        !pending_table_files(first->open_name, &names->files))
      return false;
    strcpy(names->files.data, names->old_name);
    make_new_name(names->files.new_data, names->old_name);
    make_old_name(names->backup, first->open_name);
  }
  strcpy(names->work, names->files.new_data);
  // A temporary directory that is the table's own is no other place.
  if (!join_name && tmp_dir[0]) {
    char in_tmp[WZ_NAME_LEN];
    if (!fn_format(in_tmp, names->old_name, tmp_dir, ".TMD",
                   FNF_REPLACE_DIR | FNF_REPLACE_EXT | FNF_UNPACK_DIR | FNF_SAFE))
      return false;
    if (!same_directory(in_tmp, names->files.new_data)) strcpy(names->work, in_tmp);
  }
  return true;
}

// The join's new table must be none of its inputs, and its files are
// replaced only with --force and only when they are regular files.
bool join_target_allowed(const table_group* group, const table_files& files) {
  struct stat index_st, data_st;
  const bool index_exists = ::lstat(files.index, &index_st) == 0;
  const bool data_exists = ::lstat(files.data, &data_st) == 0;
  for (uint32_t i = 0; i < group->count; i++) {
    const isam_info* info = group->tables[i];
    struct stat in_index, in_data;
    if ((index_exists && ::stat(info->share->unique_name, &in_index) == 0 &&
         same_file(in_index, index_st)) ||
        (data_exists && wz_fstat(info->data_fd, &in_data, 0) == 0 && same_file(in_data, data_st))) {
      fprintf(pellund_err(), "%s: '%s' is one of the tables joined\n", wz_progname, files.index);
      return false;
    }
  }
  const struct {
    bool exists;
    const struct stat* st;
    const char* name;
  } targets[] = {{index_exists, &index_st, files.index}, {data_exists, &data_st, files.data}};
  for (const auto& target : targets) {
    if (target.exists && ((tmpfile_createflag & O_EXCL) || !S_ISREG(target.st->st_mode))) {
      wz_error(WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, target.name, EEXIST);
      return false;
    }
  }
  return true;
}

// Creates a new file of this run (programs/cli/file_swap.h: never through
// a link, an existing regular file replaced only with --force); a refusal
// of something planted under the name is reported as a failed create.
int create_new(const char* name) {
  const int fd = cli_create_new_file(name, tmpfile_createflag, WZ_REPORT);
  if (fd < 0 && !(tmpfile_createflag & O_EXCL) && wz_errno == EEXIST)
    wz_error(WZE_CANT_CREATE, WZ_MSG_BELL_WAIT, name, EEXIST);
  return fd;
}

// Copies the finished file in tmp_dir to the new data file's name beside
// the table (created as any new file) and removes it there.
int copy_beside(const char* from, const char* to) {
  const int in = wz_open(from, O_RDONLY, WZ_REPORT);
  if (in < 0) return 1;
  const int out = create_new(to);
  int error = out < 0;
  auto* buffer = error ? nullptr : static_cast<uchar*>(wz_malloc(FILE_BUFFER_LENGTH, WZ_REPORT));
  error = error || !buffer;
  while (!error) {
    const size_t got = wz_read(in, buffer, FILE_BUFFER_LENGTH, WZ_REPORT);
    if (got == WZ_IO_ERROR) error = 1;
    if (got == 0 || error) break;
    error = wz_write(out, buffer, got, WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
  }
  wz_no_flags_free(buffer);
  if (out >= 0 && wz_close(out, WZ_REPORT)) error = 1;
  if (wz_close(in, WZ_REPORT)) error = 1;
  return error || wz_delete(from, WZ_REPORT) ? 1 : 0;
}

// The new index: the first table's header with the compressed state,
// forced to disk.  *created tells whether this run made the file.
int write_new_index(table_group* group, const char* name, bool join, uint32_t data_length,
                    bool* created) {
  const int fd = create_new(name);
  if (fd < 0) return 1;
  *created = true;
  isam_info* first = group->tables[0];
  int error = join ? copy_index_header(first, fd) ||
                         save_state_mrg(fd, group, data_length, crc) || wz_sync(fd, WZ_REPORT)
                   : save_state(first, group, data_length, crc, fd);
  if (wz_close(fd, WZ_REPORT)) error = 1;
  return error;
}

uint64_t old_data_length(const table_group* group) {
  uint64_t length = 0;
  for (uint32_t i = 0; i < group->count; i++) {
    const isam_state& state = group->tables[i]->share->state;
    length += uint64_t{state.data_file_length} - state.empty_bytes;
  }
  return length;
}

// Removes what this run created when the table was not compressed: its
// new index, and a join's new data file too (a failed join leaves no part
// of a table); a single table's new data file stays, as the next run's
// refusal to create it again says.
void remove_new_files(const compress_names& names, bool join, bool index_created) {
  if (index_created) wz_delete(names.files.new_index, 0);
  if (join) wz_delete(names.work, 0);
}

}  // namespace

int compress(table_group* group, const char* join_name) {
  isam_info* first = group->tables[0];
  const uint32_t fields = first->share->base.fields;
  FILE* out = pellund_out();
  const bool report = write_loop || verbose;
  compress_names names{};
  column_stats* columns = nullptr;
  huffman_tree* trees = nullptr;
  int fd = -1;
  bool created = false;

  if (!set_names(group, join_name, &names)) {
    fprintf(pellund_err(), "%s: a name of '%s' is too long\n", wz_progname, first->open_name);
    close_group(group);
    fprintf(pellund_err(), "Aborted: %s is not compressed\n", first->open_name);
    return -1;
  }
  const bool use_tmpdir = strcmp(names.work, names.files.new_data) != 0;
  const uint64_t old_length = old_data_length(group);
  int tree_count = -1;
  uint32_t symbols = 0, header_length = 0;
  uint64_t new_length = 0;
  int result = 1;
  int placed = 0;  // what put_new_table gave
  bool index_created = false;

  if (group_records(group, &group->records)) {
    fprintf(pellund_err(), "%s: %s holds more than 4294967295 rows\n", wz_progname, names.old_name);
    goto aborted;
  }
  if (join_name && !test_only && !join_target_allowed(group, names.files)) goto aborted;
  if (!test_only) {
    if ((fd = create_new(names.work)) < 0) goto aborted;
    created = true;
  }
  if (report)
    fprintf(out, "Compressing %s: (%lu records)\n", join_name ? names.files.data : names.old_name,
            static_cast<unsigned long>(group->records));
  if (!(columns = init_huff_count(first, group->records))) goto aborted;
  if (report) {
    fputs("- Calculating statistics\n", out);
    fflush(out);
  }
  if (get_statistic(group, columns, out)) goto aborted;
  if (init_queue(&queue, 256, 0, false, compare_huff_elements, nullptr)) goto aborted;
  check_counts(columns, fields, group->records, out);
  if (!(trees = make_huff_trees(columns, fields))) goto aborted;
  if ((tree_count = join_same_trees(columns, fields, out)) < 0) goto aborted;
  if (make_huff_decode_table(trees, fields)) goto aborted;
  if (init_file_buffer(fd, ISAM_PACK_HEADER_LENGTH)) goto aborted;
  if (write_field_info(columns, fields, static_cast<uint32_t>(tree_count)) ||
      !(symbols = write_huff_tree(trees, fields, out, pellund_err()))) {
    end_file_buffer();
    goto aborted;
  }
  header_length = static_cast<uint32_t>(file_buffer_position());

  if (report) {
    fputs("- Compressing file\n", out);
    fflush(out);
  }
  result = compress_isam_file(group, columns, out, pellund_err()) != 0;
  new_length = file_buffer_position();
  if (!result && !test_only) {
    const uchar tail[ISAM_PACK_FILE_TAIL] = {};
    result = wz_pwrite(fd, tail, sizeof tail, static_cast<wz_off_t>(new_length),
                       WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
  }
  if (!result)
    result = write_header(group, header_length, static_cast<uint32_t>(tree_count), symbols,
                          new_length);
  end_file_buffer();
  if (verbose && group->records)
    fprintf(out, "Min record length: %6d   Max length: %6d   Mean total length: %6lu\n",
            static_cast<int>(group->min_packed_length), static_cast<int>(group->max_packed_length),
            static_cast<unsigned long>(new_length / group->records));
  if (!test_only && wz_close(fd, WZ_REPORT)) result = 1;
  fd = -1;
  free_counts_and_tree_and_queue(trees, fields, columns, fields);

  if (!test_only && !result) {
    // Both new files complete beside the table before anything of it
    // changes; the encoder's write guard keeps new_length in 32 bits.
    if (use_tmpdir && copy_beside(names.work, names.files.new_data)) result = 1;
    if (use_tmpdir) strcpy(names.work, names.files.new_data);
    if (!result && write_new_index(group, names.files.new_index, join_name != nullptr,
                                   static_cast<uint32_t>(new_length), &index_created))
      result = 1;
    if (!result) {
      placed = put_new_table(names.files, backup ? names.backup : nullptr);
      if (placed) result = 1;
    }
  }
  if (close_group(group)) result = 1;
  if (placed == 2) {
    fprintf(pellund_err(), "%s: %s is only partly in place; running pellund on it again finishes it\n",
            wz_progname, names.old_name);
    return -1;
  }
  if (placed == 3) {
    // The table is the compressed one; the failed sync was reported.
    fprintf(pellund_err(), "%s: %s is compressed, but not known to be safe on disk\n", wz_progname,
            names.old_name);
    return -1;
  }
  if (result) {
    if (!test_only) remove_new_files(names, join_name != nullptr, index_created);
    fprintf(pellund_err(), "Aborting: %s is not compressed\n", names.old_name);
    return -1;
  }
  if (report) {
    if (old_length)
      fprintf(out, "%.4g%%     \n",
              (static_cast<double>(old_length) - static_cast<double>(new_length)) * 100.0 /
                  static_cast<double>(old_length));
    else
      fputs("Empty file saved in compressed format\n", out);
  }
  return 0;

aborted:
  free_counts_and_tree_and_queue(trees, fields, columns, fields);
  if (fd >= 0) wz_close(fd, 0);
  if (created && join_name) wz_delete(names.work, 0);
  close_group(group);
  fprintf(pellund_err(), "Aborted: %s is not compressed\n", names.old_name);
  return -1;
}
