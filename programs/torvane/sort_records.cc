// Sorting the rows: the rows are written to a new data file (".TMD") in
// the order of one key, found by walking that key's tree in order, and
// every key of a moved row is pointed at its new place.
//
// The table's own files are never written.  The key changes go into a copy
// of the index file (".TMM"), which the handle uses from the start of the
// sort; the driver puts both new files in place (data file first) only
// after the sort succeeded and the state is written into the copy.  So a
// failure leaves the table as it was, and a process killed part-way leaves
// the old table, the new one, or the new data file beside the old index,
// which the check finds and a repair mends with every row.
//
// How the keys follow their rows:
//   * the sorted key: its pages are read and written back directly (never
//     through the key cache), each key's data pointer rewritten in place;
//     its order does not change;
//   * a unique key: found by its value and old position, its data pointer
//     rewritten in place (no other key has its value, so its place in the
//     tree stays right);
//   * any other key: deleted and inserted again with the new position.
//     Keys are ordered by value and then data pointer, so the tree stays in
//     order while entries with old positions are still in it, and equal
//     values end up in the order of their rows' new positions.  The sort
//     marks every key ISAM_KEY_AFTER_EQUAL, so that an inserted entry equal
//     to one still waiting to move (the same value and position, of another
//     row) goes after it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/shown.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

namespace {

unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

// The sort's working state.
struct row_sort {
  repair_session* session;
  isam_info* info;
  isam_keydef* keydef;   // the key sorted by
  uint32_t key;
  int index_fd;          // the copy of the index file the sort changes
  uchar* record;         // the current row
  isam_page_walk* walk;
};

// The keys of the row `record` other than the sorted key, moving with it
// from old_pos to new_pos: a unique key's data pointer is rewritten where it
// lies; any other key is deleted and inserted again.  0, or -1 with
// wz_errno.
int movepoint(isam_info* info, const uchar* record, wz_off_t old_pos, wz_off_t new_pos,
              uint32_t skip) {
  isam_share* share = info->share;
  uchar* key = info->last_key + share->base.max_key_length;
  for (uint32_t k = 0; k < share->state.keys_in_use; k++) {
    if (k == skip) continue;
    isam_keydef* keydef = &share->keydefs[k];
    _nisam_make_key(info, k, key, record, old_pos);
    if (!(keydef->flag & ISAM_KEY_UNIQUE)) {
      if (_nisam_ck_delete(info, k, key)) return -1;
      _nisam_make_key(info, k, key, record, new_pos);
      if (_nisam_ck_write(info, k, key)) return -1;
      continue;
    }
    if (_nisam_search(info, keydef, key, 0, ISAM_SF_SAME | ISAM_SF_KEEP_BUFFER,
                      share->state.key_root[k]))
      return -1;
    if (info->page_not_buffered || info->last_pos != old_pos) {
      wz_errno = ISAM_E_INDEX_CRASHED;
      return -1;
    }
    const uint32_t child_width = isam_page_child_width(share, info->page_buffer);
    _nisam_dpointer(info, info->key_cursor - child_width - share->active_pointer_bytes, new_pos);
    if (_nisam_write_keypage(info, keydef, info->found_page, info->page_buffer)) return -1;
  }
  return 0;
}

// Reads the page at pos of the sorted key for `level` of the walk; null
// after the message.
uchar* read_page(row_sort* sort, wz_off_t pos, uint32_t level, const char* message) {
  uchar* page = sort->walk->claim(pos, level) ? sort->walk->page(level) : nullptr;
  if (page && sort->walk->key(level) &&
      !wz_pread(sort->index_fd, page, sort->keydef->block_length, pos,
                WZ_ALL_OR_ERROR | WZ_REPORT) &&
      isam_page_is_sound(page, sort->keydef->block_length))
    return page;
  print_error(sort->session->job, message, ul(pos));
  return nullptr;
}

// Reads the row at pos of the old data file into the sort's record.  The
// write cache is the new file's: the engine's reads, which would flush it
// as a cache over the file they read, do not see it.  0, or 1 after the
// message.
int read_row(row_sort* sort, wz_off_t pos) {
  isam_info* info = sort->info;
  info->opt_flag &= ~ISAM_HANDLE_WRITE_CACHE;
  const int got = info->share->read_rnd(info, sort->record, pos, false);
  info->opt_flag |= ISAM_HANDLE_WRITE_CACHE;
  if (got) print_error(sort->session->job, "%d when reading datafile", wz_errno);
  return got ? 1 : 0;
}

// The row of one key: read from the old data file, its keys pointed at the
// place it gets, appended to the new data file.  0, or 1 after the message.
int sort_row(row_sort* sort, const isam_page_cursor& cursor) {
  isam_info* info = sort->info;
  const wz_off_t old_pos = cursor.data_pos;
  if (read_row(sort, old_pos)) return 1;
  const wz_off_t new_pos = sort->session->sort_info.pos;
  if (new_pos != old_pos) {
    _nisam_dpointer(info, cursor.data_at, new_pos);
    if (movepoint(info, sort->record, old_pos, new_pos, sort->key)) {
      print_error(sort->session->job, "%d when updating key-pointers", wz_errno);
      return 1;
    }
  }
  return sort_write_record(sort->session);
}

// The in-order walk of the page at page_pos, read into `page` on `level`:
// each child's subtree before the key after it, then the page written back
// with its new data pointers.  0, or 1 after the message.
int sort_record_index(row_sort* sort, wz_off_t page_pos, uchar* page, uint32_t level) {
  isam_page_cursor cursor;
  bool more = isam_page_cursor_start(&cursor, sort->info, sort->keydef, page,
                                     sort->walk->key(level));
  while (more) {
    if (cursor.child_width) {
      uchar* child = read_page(sort, cursor.child, level + 1, "Can't read keys from filepos: %lu");
      if (!child || sort_record_index(sort, cursor.child, child, level + 1)) return 1;
    }
    if ((more = isam_page_cursor_next(&cursor)) && sort_row(sort, cursor)) return 1;
  }
  if (cursor.fault != key_page_fault::kNone) {
    print_error(sort->session->job, "Can't read keys from filepos: %lu", ul(page_pos));
    return 1;
  }
  const uint32_t used = isam_page_used(page);
  memset(page + used, 0, sort->keydef->block_length - used);
  if (wz_pwrite(sort->index_fd, page, sort->keydef->block_length, page_pos,
                WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL)) {
    print_error(sort->session->job, "%d when updating keyblock", wz_errno);
    return 1;
  }
  return 0;
}

// The new files of the sort: created, the data file's header and the whole
// index file copied; both names kept.
struct new_files {
  int data = -1, index = -1;

  // Both under the job's names of new files.
  bool create(torvane_job* job, isam_info* info) {
    isam_share* share = info->share;
    const char* data_name = job->data.new_name;
    const char* index_name = job->index.new_name;
    if ((data = create_new_file(job, table_part::kData)) < 0) return false;
    if (filecopy(job, data, info->data_fd, 0, share->data_start, "datafile-header")) return false;
    if ((index = create_new_file(job, table_part::kIndex)) < 0) return false;
    return !filecopy(job, index, share->index_fd, 0, share->state.key_file_length, "indexfile") &&
           !lock_file(job, data, 0, ISAM_LOCK_WRITE, "tempfile", data_name) &&
           !lock_file(job, index, 0, ISAM_LOCK_WRITE, "tempfile", index_name);
  }
  // After a failure: neither file stays.
  void remove(torvane_job* job) {
    if (data >= 0) {
      wz_close(data, 0);
      delete_new_file(job, table_part::kData);
    }
    if (index >= 0) {
      wz_close(index, 0);
      delete_new_file(job, table_part::kIndex);
    }
  }
};

// The walk and what follows it, with the handle on the new files.  0, or
// non-zero after the message.
int sort_rows(row_sort* sort, new_files* files) {
  repair_session* session = sort->session;
  torvane_job* job = session->job;
  repair_sort_state& sort_info = session->sort_info;
  isam_info* info = sort->info;
  isam_share* share = info->share;
  isam_state& state = share->state;
  const wz_off_t root = state.key_root[sort->key];
  uchar* page = read_page(sort, root, 1, "Can't read indexpage from filepos: %lu");
  if (!page) return 1;

  sort_info = repair_sort_state{};
  sort_info.info = info;
  sort_info.rewrite = 1;
  sort_info.new_data_type = share->data_type;
  sort_info.record = sort->record;
  sort_info.pos = share->data_start;
  const uint32_t records = state.records;
  state.records = 0;
  if (sort_record_index(sort, root, page, 1) || write_data_suffix(session)) return 1;
  if (wz_b_flush_io_cache(&info->record_cache, 1)) {
    print_error(job, "%d when writing to datafile", wz_errno);
    return 1;
  }
  if (state.records != records) {
    print_error(job, "found %lu of %lu records", ul(state.records), ul(records));
    return 1;
  }
  return flush_blocks(job, files->index);
}

}  // namespace

int sort_records(repair_session* session, uint32_t key, int show_counts) {
  torvane_job* job = session->job;
  const torvane_options& opt = job->opt;
  isam_info* info = session->info;
  const char* name = session->name;
  repair_sort_state& sort_info = session->sort_info;
  isam_share* share = info->share;
  isam_state& state = share->state;
  if (key >= state.keys_in_use) {
    print_error(job, "Can't sort table '%s' on key %d. It has only %d keys", name,
                static_cast<int>(key + 1), static_cast<int>(state.keys_in_use));
    clear_errors(job);
    return -1;
  }
  if (!(opt.testflag & TEST_SILENT)) {
    shown_printf(job->out, "- Sorting records in ISAM-table '%s'\n", name);
    if (show_counts)
      fprintf(job->out, "Data records: %7lu   Deleted: %7lu\n", ul(state.records),
              ul(state.deleted));
  }
  if (state.key_root[key] == ISAM_NO_LINK) return 0;

  // What a failure puts back: the handle then uses the table's own files,
  // under the state it had.
  const isam_state state_at_start = state;
  const uint32_t update_at_start = info->update;
  int old_index = share->index_fd;
  const int old_data = info->data_fd;
  bool switched = false;

  // Pages an earlier step left in the key cache belong in the file copied.
  int failed = flush_key_blocks(dflt_key_cache, old_index, FLUSH_RELEASE);
  init_key_cache(dflt_key_cache, 1024, opt.use_buffers, 0, 0);
  const bool write_cache =
      !failed && !init_io_cache(&info->record_cache, -1, opt.write_buffer_length, IO_WRITE,
                                share->data_start, true, WZ_REPORT | WZ_WAIT_IF_FULL);
  isam_page_walk walk(info);
  std::unique_ptr<uchar[]> record;
  row_sort sort{session, info, &share->keydefs[key], key, -1, nullptr, &walk};
  new_files files;
  if (!write_cache) {
    failed = 1;
  } else {
    info->opt_flag |= ISAM_HANDLE_WRITE_CACHE;
    record.reset(new (std::nothrow) uchar[share->base.record_length]);
    if (!record || !walk.start(share->state.key_file_length)) {
      print_error(job, "Not Enough memory");
      failed = 1;
    }
  }
  if (!failed) failed = !files.create(job, info);
  if (!failed) {
    sort.record = record.get();
    sort.index_fd = files.index;
    walk.begin(sort.keydef);
    info->record_cache.fd = files.data;
    info->record_cache.seek_pending = 1;
    // From here on the engine's key changes go into the copy.
    if (_nisam_index_file_replace(share, files.index, &old_index)) {
      print_error(job, "%d when switching to the new indexfile", wz_errno);
      failed = 1;
    } else {
      switched = true;
      info->last_page = ISAM_NO_POS;
      lock_memory();
      for (uint32_t k = 0; k < state.keys_in_use; k++)
        share->keydefs[k].flag |= ISAM_KEY_AFTER_EQUAL;
      failed = sort_rows(&sort, &files);
    }
  }

  wz_no_flags_free(sort_info.buff);
  sort_info.buff = nullptr;
  sort_info.buff_length = 0;
  info->opt_flag &= ~(ISAM_HANDLE_READ_CACHE | ISAM_HANDLE_WRITE_CACHE);
  if (write_cache) {
    info->record_cache.fd = -1;  // after a failure, what it still holds goes nowhere
    end_io_cache(&info->record_cache);
  }
  if (failed) {
    if (files.index >= 0) flush_key_blocks(dflt_key_cache, files.index, FLUSH_IGNORE_CHANGED);
    end_key_cache(dflt_key_cache, true);
    if (switched) {
      // Back to the table's own index file, which stayed open and locked.
      int copy = -1;
      _nisam_index_file_replace(share, old_index, &copy);
    }
    files.remove(job);
    info->last_page = ISAM_NO_POS;
    state = state_at_start;
    info->update = update_at_start;
    return 1;
  }

  // The old data file goes now; the table's index file stays open and
  // locked until the new one is in place (the driver closes it).
  lock_file(job, old_data, 0, ISAM_LOCK_NONE, "datafile of", name);
  wz_close(old_data, WZ_REPORT);
  info->data_fd = files.data;
  job->replaced_index_fd = old_index;
  job->out_flag |= NEW_DATA_FILE | NEW_INDEX_FILE;
  state.empty_bytes = 0;
  state.delete_link = ISAM_NO_LINK;
  state.deleted = 0;
  state.data_file_length = sort_info.pos;
  state.split = state.records;
  state.create_version = static_cast<uint32_t>(time(nullptr));
  info->update = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;
  share->base.sort_key = key;
  if (opt.testflag & TEST_PROGRESS) {
    fputs("          \r", job->out);
    fflush(job->out);
  }
  return 0;
}
