// Repair by sorting keys: every index in use is rebuilt from the rows.  For
// each index the rows are read once with the row scanner, each row's key is
// built and handed to the external key sort (programs/torvane/sort_keys.h),
// and the sorted keys are written bottom-up as full key pages, each page
// written once.  The pass of the first index also writes every good row to
// a new data file (".TMD"), unless the quick option keeps the data file;
// later passes read the new file.  A row whose key duplicates a unique key
// is removed: from the new data file and from the indexes built before.
//
// The handle's index file is rebuilt in place: its roots and free chains
// are emptied, new pages are taken from the end of the header on and
// written straight to the file.  When the data file is rewritten, that
// file is a copy of the table's index (".TMM") that the driver made and
// puts in place after the new data file, once the state is written back;
// a quick repair rebuilds the table's index file itself.
//
// Failures.  Until the first page is written (or a key deleted from a built
// index) the index file is as it was and the data file is never touched, so
// a failure until then puts the state, the update flags and the in-memory
// table back: the table stays byte-identical.  That covers a sort buffer
// too small for any index, which the first index's sort finds before it
// reads a row and which is checked for the later indexes, with their row
// count, before the first index's first page (with a temporary file made
// when one of them will spill).  A failure after that deletes the new data
// file and leaves the index as far as it was rebuilt, under the data file's
// own counts, for the check to report and the next repair to rebuild (a
// copy of the index the driver then gives up: the table stays as it was).
//
// The page builder keeps one open page per tree level (sort_key_blocks
// levels, level 0 the leaves).  A key goes into the leaf level; when a page
// overflows, it is cut back before its last key, written, and that last key
// goes up into the next level with the page as its child, so every key is
// stored once and every page but the last of its level is full.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/repair_rows.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/sort_keys.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

// Room for the last key of a level: any key open accepts.
constexpr uint32_t kLastKeyLength = 512;
static_assert(ISAM_MAX_KEY_BUFFER <= kLastKeyLength);
// A level's page buffer holds a page and the key that overflows it.
constexpr size_t kPageSlack = 4096;
constexpr wz_flags kPageWriteFlags = WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL;

}  // namespace

// One level of the page builder.
struct key_block_buffer {
  uchar* page;                    // the level's open page (block_length + kPageSlack bytes)
  uchar* end;                     // after its last key: where the next child and key go
  uchar last_key[kLastKeyLength]; // the last key added to the page, expanded
  uint32_t last_length;           // the page's used length before that key
  uint32_t in_use;                // the level has an open page
};

namespace {

// What the passes of one repair share besides the session.
struct sort_repair {
  repair_session* session;
  bool index_changed = false;  // a page was written or a key deleted
  bool later_keys_checked = false;
};

// The key sort's callbacks (arg: the sort_repair).
int sort_key_cmp(void* arg, const void* a, const void* b);
int sort_key_read(void* arg, uchar* key);
int sort_key_write(void* arg, const uchar* key);
// The data position stored behind an expanded key.
wz_off_t get_record_for_key(isam_info* info, const isam_keydef* keydef, const uchar* key);
// The page builder: a key (with its child page on node levels) into a
// level, the open pages written and the index's root set, the levels.
int sort_insert_key(sort_repair* repair, key_block_buffer* level, const uchar* key, wz_off_t child);
int flush_pending_blocks(sort_repair* repair);
key_block_buffer* alloc_key_blocks(torvane_job* job, uint32_t levels, uint32_t page_length);
// Removes the row whose key duplicated a unique key.
int sort_delete_record(sort_repair* repair);

// Bytes of the keys of an index as the sort carries them: the data pointer
// and every segment at its full length, a space-packed one with its count.
uint32_t sort_key_length(const isam_share* share, const isam_keydef* keydef) {
  uint32_t length = share->active_pointer_bytes;
  for (uint32_t i = 0; i < keydef->segment_count; i++)
    length += keydef->seg[i].length + ((keydef->seg[i].flag & ISAM_SEG_SPACE_PACKED) ? 1 : 0);
  return length;
}

// The most rows the old data file can hold: its length over the shortest
// row, in 64 bits and capped (a 4 GiB file of 1-byte rows would wrap to 0).
uint32_t row_estimate(const isam_share* share, uint64_t file_end) {
  const isam_base& base = share->base;
  uint64_t shortest = base.record_length;
  if (share->data_type == ISAM_DATA_DYNAMIC)
    shortest = std::max<uint64_t>(uint64_t{base.min_packed_length} + 1, base.min_block_length);
  else if (share->data_type == ISAM_DATA_COMPRESSED)
    shortest = base.min_block_length;
  return static_cast<uint32_t>(
      std::min<uint64_t>(file_end / std::max<uint64_t>(shortest, 1) + 1, UINT32_MAX));
}

// Whether the sort buffer takes the keys of the indexes after the current
// one for `rows` rows and, when one of them will spill, whether a temporary
// file can be made.  0, or 1 after its message.
int check_later_keys(sort_repair* repair, uint32_t rows) {
  repair_session* session = repair->session;
  repair_sort_state& sort_info = session->sort_info;

  const isam_share* share = sort_info.info->share;
  const uint64_t memory = std::max<uint64_t>(session->job->opt.sort_buffer_length, kMinSortBuffer);
  bool spills = false;
  for (uint32_t k = sort_info.key + 1; k < share->state.keys_in_use; k++) {
    uint32_t keys, runs;
    if (!sort_buffer_keys(memory, sort_key_length(share, &share->keydefs[k]), rows, &keys,
                          &runs)) {
      print_error(session->job, "Sortbuffer to small");
      return 1;
    }
    spills |= rows >= keys;
  }
  if (!spills) return 0;
  char name[WZ_NAME_LEN];
  run_file file{opentemp(name), 0};
  if (file.fd < 0) return 1;
  closetemp(&file);
  return 0;
}

// Takes a page for the current index and writes `page` there whole.  Its
// position, or ISAM_NO_POS (wz_errno set).
wz_off_t write_new_page(sort_repair* repair, const uchar* page) {
  const repair_sort_state& sort_info = repair->session->sort_info;

  isam_info* info = sort_info.info;
  const wz_off_t pos = _nisam_new(info, sort_info.keydef);
  if (pos == ISAM_NO_POS) return ISAM_NO_POS;
  repair->index_changed = true;
  if (wz_pwrite(info->share->index_fd, page, sort_info.keydef->block_length, pos,
                kPageWriteFlags) == WZ_IO_ERROR)
    return ISAM_NO_POS;
  return pos;
}

// One pass: the rows read, their keys sorted into the page builder, the
// new data file finished after the first pass.  0, or 1.
int repair_index(sort_repair* repair, uint32_t k) {
  repair_session* session = repair->session;
  repair_sort_state& sort_info = session->sort_info;
  torvane_job* job = session->job;
  const torvane_options& opt = job->opt;
  isam_info* info = session->info;

  isam_share* share = info->share;
  isam_state& state = share->state;
  sort_info.next_pos = sort_info.max_pos = share->data_start;
  sort_info.key = k;
  sort_info.keydef = &share->keydefs[k];
  sort_info.keyseg = sort_info.keydef->seg;
  sort_info.rewrite = k == 0 && !opt.rep_quick;
  sort_info.unique = 0;
  // The scan counts them again.
  state.split = state.empty_bytes = state.deleted = state.records = 0;
  // The file read bounds its rows, whatever the state said: the chain
  // reader takes a block's data only below the state's data length.  A cut
  // file's stale length would make a block past its end a read error, and a
  // shorter one (a state written for a new data file that never took the
  // old one's place, after a kill or a failed swap) would hide the rows
  // behind it.
  state.data_file_length = sort_info.file_end;

  const key_sort_param param{sort_key_length(share, sort_info.keydef),
                             sort_info.max_records,
                             sort_key_cmp,
                             sort_key_read,
                             sort_key_write,
                             lock_memory,
                             repair,
                             job};
  if (_create_index_by_sort(&param, !(opt.testflag & TEST_VERBOSE), opt.sort_buffer_length))
    return 1;
  // A read error the scanner could not tell from the end of the data.
  if (session->read_cache.error == -1) return 1;
  // A first pass that found no row sorted no key and wrote no page: a
  // failure here leaves both files as they were.
  if (k == 0 && check_rows_found(session)) return 1;
  sort_info.max_records = state.records;
  share->base.rows_per_key[k] =
      sort_info.unique ? static_cast<uint32_t>((uint64_t{state.records} + sort_info.unique / 2) /
                                               sort_info.unique)
                       : 1;
  if (sort_info.rewrite) {
    info->data_fd = session->new_data_fd;
    state.data_file_length = sort_info.pos;
    // Every row written is a part, and so is every row removed since: it
    // left a deleted row or block in the new file.
    state.split = state.records + state.deleted;
    state.create_version = static_cast<uint32_t>(time(nullptr));
    job->out_flag |= NEW_DATA_FILE;
    if (write_data_suffix(session)) return 1;
    session->write_cache = false;
    info->opt_flag &= ~ISAM_HANDLE_WRITE_CACHE;
    if (end_io_cache(&info->record_cache)) return 1;
    share->data_type = sort_info.new_data_type;
    share->data_start = session->new_header_length;
  } else {
    state.data_file_length = sort_info.max_pos;
  }
  if (flush_pending_blocks(repair)) return 1;
  // The next pass reads the rows from their start, in the data file now in
  // use (a buffer of the old file must not pass for the new one's).
  end_io_cache(&session->read_cache);
  if (init_io_cache(&session->read_cache, info->data_fd, opt.read_buffer_length, IO_READ,
                    share->data_start, false, WZ_REPORT))
    return 1;
  sort_info.file_end = session->read_cache.file_end;
  return 0;
}

int sort_key_cmp(void* arg, const void* a, const void* b) {
  const repair_sort_state& sort_info = static_cast<sort_repair*>(arg)->session->sort_info;

  return _nisam_key_cmp(sort_info.keyseg, *static_cast<uchar* const*>(a),
                        *static_cast<uchar* const*>(b), 0, ISAM_SF_SAME);
}

int sort_key_read(void* arg, uchar* key) {
  repair_session* session = static_cast<sort_repair*>(arg)->session;
  repair_sort_state& sort_info = session->sort_info;

  if (int got = sort_get_next_record(session)) return got;
  isam_info* info = sort_info.info;
  if (info->share->state.records >= sort_info.max_records) {
    print_error(session->job, "Found too many records; Can`t continue");
    return 1;
  }
  _nisam_make_key(info, sort_info.key, key, sort_info.record, sort_info.pos);
  return sort_write_record(session);
}

int sort_key_write(void* arg, const uchar* key) {
  auto* repair = static_cast<sort_repair*>(arg);
  repair_session* session = repair->session;
  repair_sort_state& sort_info = session->sort_info;
  torvane_job* job = session->job;

  isam_info* info = sort_info.info;
  key_block_buffer* leaf = sort_info.key_block;
  // Every row is read: before the first page, the later indexes' sorts are
  // sized for the rows found.
  if (!repair->later_keys_checked) {
    repair->later_keys_checked = true;
    if (check_later_keys(repair, info->share->state.records)) return 1;
  }
  const int cmp =
      leaf->in_use ? _nisam_key_cmp(sort_info.keyseg, leaf->last_key, key, 0, ISAM_SF_FIND) : -1;
  if (!cmp && (sort_info.keydef->flag & ISAM_KEY_UNIQUE)) {
    // Equal values come in the order of their rows: this row is the later.
    sort_info.removed++;
    const wz_off_t new_pos = get_record_for_key(info, sort_info.keydef, key);
    const wz_off_t old_pos = get_record_for_key(info, sort_info.keydef, leaf->last_key);
    info->last_pos = new_pos;
    print_warning(job, "Dupplicate key for record at %10lu against record at %10lu",
                  static_cast<unsigned long>(new_pos), static_cast<unsigned long>(old_pos));
    if (job->opt.testflag & TEST_VERBOSE) print_key(job, sort_info.keyseg, key);
    return sort_delete_record(repair);
  }
  if (cmp) sort_info.unique++;
  return sort_insert_key(repair, leaf, key, ISAM_NO_POS);
}

wz_off_t get_record_for_key(isam_info* info, const isam_keydef* keydef, const uchar* key) {
  return _nisam_dpos(info, 0, key + _nisam_keylength(keydef, key));
}

int sort_insert_key(sort_repair* repair, key_block_buffer* level, const uchar* key,
                    wz_off_t child) {
  const repair_sort_state& sort_info = repair->session->sort_info;

  isam_info* info = sort_info.info;
  isam_keydef* keydef = sort_info.keydef;
  const bool node = level != sort_info.key_block;
  const uint32_t child_width = node ? info->share->base.child_pointer_bytes : 0;
  // The level after the last is the end marker: no header lies there.
  if (level == sort_info.key_block_end) {
    print_error(repair->session->job, "To many keyblocklevels; Try increasing sort_key_blocks");
    return 1;
  }
  const uchar* previous = level->last_key;
  if (!level->in_use) {
    // Room for the length word and the page's trailing child.
    level->in_use = 1;
    level->end = level->page + ISAM_PAGE_HEADER_LENGTH;
    isam_page_set_header(level->page, ISAM_PAGE_HEADER_LENGTH + child_width, node);
    previous = nullptr;
  }
  // The entry: the key's child (node levels), then the key packed against
  // the page's last key.
  const uint32_t used = isam_page_used(level->page);
  uchar* at = level->end;
  if (node) {
    _nisam_kpointer(info, at, child);
    at += child_width;
  }
  key_pack_temp pack;
  const int size = _nisam_get_pack_key_length(keydef, 0, nullptr, previous, key, &pack);
  _nisam_store_key(keydef, at, &pack);
  const uint32_t entry = child_width + static_cast<uint32_t>(size);
  isam_page_set_header(level->page, used + entry, node);
  level->end += entry;
  if (used + entry <= keydef->block_length) {
    _nisam_move_key(keydef, level->last_key, key);
    level->last_length = used;
    return 0;
  }
  // Full: the page ends before its last key (the child in front of that key
  // becomes its trailing child), and that key goes up with the page.
  isam_page_set_header(level->page, level->last_length, node);
  memset(level->page + level->last_length, 0, keydef->block_length - level->last_length);
  const wz_off_t pos = write_new_page(repair, level->page);
  if (pos == ISAM_NO_POS || sort_insert_key(repair, level + 1, level->last_key, pos)) return 1;
  level->in_use = 0;
  return sort_insert_key(repair, level, key, child);
}

int sort_delete_record(sort_repair* repair) {
  repair_session* session = repair->session;
  repair_sort_state& sort_info = session->sort_info;
  torvane_job* job = session->job;

  isam_info* info = sort_info.info;
  isam_share* share = info->share;
  if (job->opt.rep_quick) {
    fputs("Quick-recover aborted; Run recovery without switch 'q' or with switch -qq\n", job->err);
    mark_error(job);
    return 1;
  }
  if (share->data_type == ISAM_DATA_COMPRESSED) {
    fputs(
        "Recover aborted; Can't run standard recovery on compressed tables\n"
        "with errors in data-file\nUse switch '--safe-recover' to fix it\n",
        job->err);
    mark_error(job);
    return 1;
  }
  // The row goes from the new data file, whose rows are all written.
  const int data_fd = info->data_fd;
  info->data_fd = session->new_data_fd;
  if (sort_info.rewrite) share->state.data_file_length = sort_info.pos;
  int error = 0;
  if (sort_info.key > 0) {
    // Its keys go from the indexes built before.
    if (share->read_rnd(info, sort_info.record, info->last_pos, false) < 0) {
      print_error(job, "Can't read record to be removed");
      error = 1;
    }
    uchar* key = info->last_key + share->base.max_key_length;
    for (uint32_t k = 0; k < sort_info.key && !error; k++) {
      _nisam_make_key(info, k, key, sort_info.record, info->last_pos);
      repair->index_changed = true;
      if (_nisam_ck_delete(info, k, key)) {
        print_error(job, "Can't delete key %d from record to be removed", static_cast<int>(k + 1));
        error = 1;
      }
    }
  }
  if (!error)
    error = (session->write_cache && wz_b_flush_io_cache(&info->record_cache, 1)) ||
                    share->delete_record(info)
                ? 1
                : 0;
  info->data_fd = data_fd;
  if (!error) share->state.records--;
  return error;
}

int flush_pending_blocks(sort_repair* repair) {
  const repair_sort_state& sort_info = repair->session->sort_info;

  isam_info* info = sort_info.info;
  wz_off_t child = ISAM_NO_POS;
  for (key_block_buffer* level = sort_info.key_block;
       level != sort_info.key_block_end && level->in_use; level++) {
    level->in_use = 0;
    if (level != sort_info.key_block) _nisam_kpointer(info, level->end, child);
    const uint32_t used = isam_page_used(level->page);
    memset(level->page + used, 0, sort_info.keydef->block_length - used);
    if ((child = write_new_page(repair, level->page)) == ISAM_NO_POS) return 1;
  }
  info->share->state.key_root[sort_info.key] = isam_pos_link(child);
  return 0;
}

key_block_buffer* alloc_key_blocks(torvane_job* job, uint32_t levels, uint32_t page_length) {
  const size_t page_bytes = size_t{page_length} + kPageSlack;
  auto* blocks = static_cast<key_block_buffer*>(
      wz_malloc(size_t{levels} * (sizeof(key_block_buffer) + page_bytes), 0));
  if (!blocks) {
    print_error(job, "Not Enough memory for sort-key-blocks");
    return nullptr;
  }
  uchar* page = reinterpret_cast<uchar*>(blocks + levels);
  for (uint32_t i = 0; i < levels; i++, page += page_bytes) {
    blocks[i].page = page;
    blocks[i].in_use = 0;
  }
  return blocks;
}

}  // namespace

// The sort's memory is not kept from being swapped out.
void lock_memory() {}

int rep_by_sort(repair_session* session) {
  torvane_job* job = session->job;
  const torvane_options& opt = job->opt;
  isam_info* info = session->info;
  isam_share* share = info->share;
  isam_state& state = share->state;
  repair_sort_state& sort_info = session->sort_info;
  FILE* out = job->out;
  print_repair_heading(job, info, session->name);
  const saved_table saved(info);

  sort_repair repair{session};
  int failed = 1;
  key_block_buffer* key_blocks =
      alloc_key_blocks(job, opt.sort_key_blocks, share->base.max_block_length);
  if (!key_blocks || open_repair(session, false, "Not enough memory for extra record")) goto done;
  sort_info.key_block = key_blocks;
  sort_info.key_block_end = key_blocks + opt.sort_key_blocks;
  // The indexes start empty; new pages come from the end of the header on.
  info->update = ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++) state.key_root[k] = state.key_free[k] = ISAM_NO_LINK;
  state.key_file_length = share->base.key_start;
  sort_info.max_records = row_estimate(share, sort_info.file_end);

  for (uint32_t k = 0; k < state.keys_in_use; k++) {
    if (!(opt.testflag & TEST_SILENT))
      fprintf(out, "- Fixing index %lu\n", static_cast<unsigned long>(k + 1));
    if (repair_index(&repair, k)) goto done;
  }
  if (opt.testflag & TEST_PROGRESS) {
    fputs("          \r", out);
    fflush(out);
  }
  if (opt.rep_quick && saved.state.deleted + sort_info.removed != state.deleted) {
    print_error(job,
                "Couldn't fix table with quick recovery: Found wrong number of deleted records");
    print_error(job, "Run recovery again without -q");
    goto done;
  }
  repair.index_changed = true;
  if (wz_chsize(share->index_fd, state.key_file_length, 0, 0))
    print_warning(job, "Can't change size of indexfile, error: %d", wz_errno);
  if (!(opt.testflag & TEST_SILENT) && state.records != saved.state.records)
    fprintf(out, "Data records: %lu\n", static_cast<unsigned long>(state.records));
  if (sort_info.removed)
    print_warning(job, "%lu records have been removed",
                  static_cast<unsigned long>(sort_info.removed));
  failed = 0;

done:
  if (failed && !any_error(job)) print_error(job, "%d when fixing table", wz_errno);
  close_repair(session, failed);
  wz_no_flags_free(key_blocks);
  sort_info.key_block = sort_info.key_block_end = nullptr;
  if (failed) {
    saved.put_back(info, repair.index_changed);
    return 1;
  }
  if (session->unpack) {
    share->data_start = 0;
    state.header.options &= ~ISAM_OPT_COMPRESSED;
  }
  return 0;
}
