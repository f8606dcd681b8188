// The checks of a table's file sizes, free chains and key trees: the
// first three checks of torvane's check mode (the data file's walk is
// check_data.cc).  What they leave for each other: check.h.
#include "programs/torvane/check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

// Numbers of the messages, which print 32- and 64-bit values alike.
unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

void heading(torvane_job* job, const char* text) {
  if (!(job->opt.testflag & TEST_SILENT)) print_info(job, "%s", text);
}

// A file's real length; 0 when it cannot be measured.
uint64_t file_length(int fd) {
  const wz_off_t size = wz_seek(fd, 0, SEEK_END, 0);
  return size == WZ_POS_ERROR ? 0 : static_cast<uint64_t>(size);
}

// The length past which a file counts as almost full: 90% of its limit,
// cut to 32 bits as the limit is.
uint32_t almost_full(uint32_t limit) { return static_cast<uint32_t>(limit * 0.9); }

}  // namespace

uint32_t calc_checksum(uint32_t n) {
  // n (n + 1) / 2 in 32 bits: the even one of the two is halved first, so
  // nothing is lost before the product wraps; n all ones makes n + 1 zero.
  uint32_t a = n, b = n + 1;
  if (a % 2 == 0)
    a /= 2;
  else
    b /= 2;
  return a * b;
}

uint32_t isam_key_length(const isam_info* info, const isam_keydef* keydef) {
  uint32_t length = info->share->active_pointer_bytes;
  for (uint32_t s = 0; s < keydef->segment_count; s++) length += keydef->seg[s].length;
  return length;
}

// ---------------------------------------------------------------------------
// File sizes.

int chk_size(torvane_job* job, isam_info* info) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  const isam_base& base = share->base;
  const bool compressed = share->data_type == ISAM_DATA_COMPRESSED;
  // A compressed table is as long as it was written: never almost full.
  const bool quiet = (job->opt.testflag & TEST_VERY_SILENT) || compressed;
  heading(job, "- check file-size");
  int result = 0;

  uint64_t size = file_length(share->index_fd);
  if (size > state.key_file_length) {
    print_warning(job, "Size of indexfile is: %-8lu      Should be: %lu", ul(size),
                  ul(state.key_file_length));
  } else if (size < state.key_file_length) {
    print_error(job, "Size of indexfile is: %-8lu        Should be: %lu", ul(size),
                ul(state.key_file_length));
    result = 1;
  }
  if (!quiet && state.key_file_length > almost_full(base.max_key_file_length))
    print_warning(job, "Keyfile is almost full, %10lu of %10lu used", ul(state.key_file_length),
                  ul(base.max_key_file_length - 1));

  // A compressed data file ends with its closing bytes, which the state's
  // length does not count.
  size = file_length(info->data_fd);
  const uint64_t expected =
      uint64_t{state.data_file_length} + (compressed ? ISAM_PACK_FILE_TAIL : 0);
  if (size != expected) {
    // The rows are walked up to what the file really holds.
    state.data_file_length = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
    if (size > expected || expected - size == ISAM_PACK_FILE_TAIL) {
      print_warning(job, "Size of datafile is: %-8lu       Should be: %lu", ul(size), ul(expected));
    } else {
      print_error(job, "Size of datafile is: %-8lu         Should be: %lu", ul(size), ul(expected));
      result = 1;
    }
  }
  if (!quiet && state.data_file_length > almost_full(base.max_data_file_length))
    print_warning(job, "Datafile is almost full, %10lu of %10lu used", ul(state.data_file_length),
                  ul(base.max_data_file_length - 1));
  return result;
}

// ---------------------------------------------------------------------------
// Free chains.

int check_k_link(torvane_job* job, torvane_check* check, isam_info* info, uint32_t k) {
  isam_share* share = info->share;
  const isam_state& state = share->state;
  const uint32_t block_length = share->keydefs[k].block_length;
  const bool verbose = job->opt.testflag & TEST_VERBOSE;
  FILE* out = job->out;
  if (verbose) fprintf(out, "index %2u:       ", k + 1);
  // A chain longer than the file has pages loops.
  uint32_t steps = state.key_file_length / block_length;
  uint32_t link = state.key_free[k];
  for (; link != ISAM_NO_LINK && steps > 0; steps--) {
    uchar head[ISAM_FREE_LINK_LENGTH];
    if (!isam_page_pos_is_sound(share, block_length, link) ||
        wz_pread(share->index_fd, head, sizeof head, link, WZ_ALL_OR_ERROR) != 0)
      break;
    if (verbose) fprintf(out, "%10lu", ul(link));
    link = isam_free_link_decode(head);
    check->key_file_blocks += block_length;
  }
  if (link == ISAM_NO_LINK) {
    if (verbose) putc('\n', out);
    return 0;
  }
  if (verbose) fprintf(out, "%10lu\n", ul(link));
  return 1;
}

namespace {

// How a walk of the deleted rows' chain ended.
enum class chain_end { kSound, kCorrupted, kUnread };

// Follows the deleted rows' chain from the state's head: sound when it
// held exactly as many rows as the state counts and ended on all ones.
// Sums their bytes into *bytes; *at is the link where it stopped.
chain_end walk_deleted_rows(torvane_job* job, torvane_check* check, isam_info* info, bool verbose,
                            uint64_t* bytes, uint32_t* at) {
  isam_share* share = info->share;
  const isam_state& state = share->state;
  const bool dynamic = share->data_type == ISAM_DATA_DYNAMIC;
  const uint32_t record_length = share->base.record_length;
  FILE* out = job->out;
  uint32_t& link = *at = state.delete_link;
  uint32_t followed = 0;
  for (; followed < state.deleted && link != ISAM_NO_LINK; followed++) {
    if (verbose) fprintf(out, "%10lu", ul(link));
    if (link >= state.data_file_length) return chain_end::kCorrupted;
    uint32_t next = ISAM_NO_LINK;
    if (dynamic) {
      dyn_block_info block{};
      if (wz_pread(info->data_fd, block.header, ISAM_DELETED_BLOCK_HEADER, link, WZ_ALL_OR_ERROR))
        return chain_end::kUnread;
      if (block.header[0] != ISAM_DYN_DELETED_TYPE) {
        print_error(job, "Record at pos: %lu is not remove-marked", ul(link));
        return chain_end::kCorrupted;
      }
      isam_dyn_block_decode(&block, link);
      *bytes += block.block_length;
      next = isam_pos_link(block.next_pos);
    } else {
      // Fixed rows: a link names a slot of the file.
      uchar head[ISAM_DELETED_ROW_HEAD];
      if (!isam_static_slot_is_sound(link, record_length, state.data_file_length))
        return chain_end::kCorrupted;
      if (wz_pread(info->data_fd, head, sizeof head, link, WZ_ALL_OR_ERROR))
        return chain_end::kUnread;
      if (!isam_static_row_is_deleted(head)) {
        print_error(job, "Record at pos: %lu is not remove-marked", ul(link));
        return chain_end::kCorrupted;
      }
      check->record_checksum += link;
      *bytes += record_length;
      if (isam_static_row_deleted_decode(head, record_length, state.data_file_length, &next))
        return chain_end::kCorrupted;
    }
    link = next;
  }
  return followed == state.deleted && link == ISAM_NO_LINK ? chain_end::kSound
                                                           : chain_end::kCorrupted;
}

}  // namespace

int chk_del(torvane_job* job, torvane_check* check, isam_info* info, uint32_t flags) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  const bool verbose = flags & TEST_VERBOSE;
  FILE* out = job->out;
  if (!(flags & TEST_SILENT)) print_info(job, "- check delete-chain");
  check->record_checksum = 0;
  check->key_file_blocks = share->base.key_start;

  for (uint32_t k = 0; k < state.keys_in_use; k++) {
    if (check_k_link(job, check, info, k)) {
      if (verbose) putc('\n', out);
      print_error(job, "delete-link-chain corrupted");
      return 1;
    }
  }

  if (!state.deleted) {
    if (verbose) print_info(job, "No recordlinks");
    return 0;
  }
  if (verbose) fputs("Recordlinks:    ", out);
  uint64_t bytes = 0;
  uint32_t at = 0;
  const chain_end end = walk_deleted_rows(job, check, info, verbose, &bytes, &at);
  if (end == chain_end::kUnread) {
    print_error(job, "Can't read delete-link at filepos: %lu", ul(at));
    return 1;
  }
  if (bytes != state.empty_bytes) {
    if (verbose) putc('\n', out);
    print_warning(job, "Not used space is supposed to be: %lu but is: %lu", ul(state.empty_bytes),
                  ul(bytes));
    state.empty_bytes = static_cast<uint32_t>(bytes);
  }
  if (end != chain_end::kSound) {
    if (verbose) putc('\n', out);
    print_error(job, "delete-link-chain corrupted");
    return 1;
  }
  if (verbose) fputs("\n\n", out);
  return 0;
}

// ---------------------------------------------------------------------------
// Key trees.

namespace {

// One key tree's walk (see check.h): the engine's bounded page walk, and
// what the check of a tree keeps while it descends.
class tree_walk {
 public:
  tree_walk(torvane_job* job, torvane_check* check, isam_info* info, uint64_t file_length)
      : job_(job), check_(check), info_(info), file_length_(file_length), pages_(info) {}

  // Makes the buffers and the map of the pages the index file holds, up to
  // its length or the state's, whichever is longer; false when memory is
  // short.
  bool start() {
    const uint64_t held = std::min<uint64_t>(file_length_, UINT32_MAX);
    return pages_.start(std::max<uint64_t>(held, info_->share->state.key_file_length));
  }

  // Starts the walk of index `keydef` (no page met yet).
  void begin(isam_keydef* keydef, uint32_t* keys) {
    keydef_ = keydef;
    keys_ = keys;
    comp_flag_ = (keydef->flag & ISAM_KEY_UNIQUE) ? ISAM_SF_FIND : ISAM_SF_SAME;
    pages_.begin(keydef);
  }

  // The page and key buffers of a level (1 to ISAM_MAX_TREE_DEPTH), made
  // at its first use; null when memory is short.
  uchar* page(uint32_t level) { return pages_.page(level); }
  uchar* key(uint32_t level) { return pages_.key(level); }
  // Claims the root, which was read from a sound position: true.
  bool claim_root(wz_off_t root) { return pages_.claim(root, 1); }

  int check_page(wz_off_t page_pos, uchar* page, uint32_t level);

 private:
  int check_child(wz_off_t page_pos, wz_off_t child, uint32_t level);

  torvane_job* job_;
  torvane_check* check_;
  isam_info* info_;
  uint64_t file_length_;  // the index file's real length
  isam_page_walk pages_;
  isam_keydef* keydef_ = nullptr;
  uint32_t* keys_ = nullptr;
  uint32_t comp_flag_ = 0;
};

// The child at `child` of the page at page_pos (on `level`): refused when
// it lies off the page grid or past the state's index length, was met
// before, or would be one level too deep.  A page past the recorded length
// that the file holds means the length was wrong: it is set to what the
// file holds and the walk goes on.
int tree_walk::check_child(wz_off_t page_pos, wz_off_t child, uint32_t level) {
  isam_share* share = info_->share;
  isam_state& state = share->state;
  const uint32_t block_length = keydef_->block_length;
  // Off the grid, too deep, met before or past the map.
  const bool refused = !pages_.claim(child, level + 1);
  const uint64_t end = static_cast<uint64_t>(child) + block_length;
  if (refused || end > state.key_file_length) {
    print_error(job_, "Wrong pagepointer: %lu at page: %lu", ul(child), ul(page_pos));
    const uint64_t held =
        std::min<uint64_t>(file_length_, UINT32_MAX) / share->block_size * share->block_size;
    if (refused || end > held) return 1;
    state.key_file_length = static_cast<uint32_t>(held);
  }
  uchar* buffer = page(level + 1);
  if (!buffer) {
    print_error(job_, "Not Enough memory");
    return -1;
  }
  if (!_nisam_read_keypage(info_, keydef_, child, buffer)) {
    print_error(job_, "Can't read key from filepos: %lu", ul(child));
    return 1;
  }
  check_->key_file_blocks += block_length;
  return check_page(child, buffer, level + 1);
}

// Checks the page at page_pos, read into `page`, and the tree below it:
// its used length, every key decoded to the used end, in order after the
// key before it (of this page or the last one below), and pointing into
// the data file.  Adds its keys to the key count and their rows' positions
// to check_->record_checksum.  0; 1 for damage; -1 when memory is short.
int tree_walk::check_page(wz_off_t page_pos, uchar* page, uint32_t level) {
  isam_info* info = info_;
  const isam_state& state = info->share->state;
  const uint32_t used = isam_page_used(page);
  check_->keydata += used;
  check_->totaldata += keydef_->block_length;
  check_->key_blocks++;
  check_->max_level = std::max(check_->max_level, level);

  isam_page_cursor cursor;
  if (!isam_page_cursor_start(&cursor, info, keydef_, page, key(level))) {
    if (cursor.fault == key_page_fault::kUsedPastBlock)
      print_error(job_, "Wrong pageinfo at page: %lu", ul(page_pos));
    else
      print_error(job_,
                  "Keyblock size at page %lu is not correct.  Block length: %d  key length: %d",
                  ul(page_pos), static_cast<int>(used),
                  static_cast<int>(ISAM_PAGE_HEADER_LENGTH + cursor.child_width));
    return 1;
  }
  for (;;) {
    if (cursor.child_width)
      if (int result = check_child(page_pos, cursor.child, level)) return result;
    if (!isam_page_cursor_next(&cursor)) {
      if (cursor.fault == key_page_fault::kNone) return 0;
      print_error(job_,
                  "Keyblock size at page %lu is not correct.  Block length: %d  key length: %d",
                  ul(page_pos), static_cast<int>(used), static_cast<int>(cursor.fault_offset));
      return 1;
    }
    // In order after the key before it: the last key's buffer holds it.
    if ((*keys_)++) {
      if (_nisam_key_cmp(keydef_->seg, info->last_key, cursor.key, 0, comp_flag_) >= 0) {
        if (comp_flag_ == ISAM_SF_FIND)
          print_error(job_, "Found dupplicated key at page %lu", ul(page_pos));
        else
          print_error(job_, "Key in wrong position at page %lu", ul(page_pos));
        return 1;
      }
      if ((job_->opt.testflag & TEST_ANALYZE) &&
          _nisam_key_cmp(keydef_->seg, info->last_key, cursor.key, 0, ISAM_SF_FIND) != 0)
        check_->unique_count++;
    } else if (job_->opt.testflag & TEST_ANALYZE) {
      check_->unique_count++;
    }
    _nisam_move_key(keydef_, info->last_key, cursor.key);
    if (cursor.data_pos >= static_cast<wz_off_t>(state.data_file_length)) {
      print_error(job_, "Found key at page %lu that points to record outside datafile",
                  ul(page_pos));
      return 1;
    }
    check_->record_checksum += static_cast<uint32_t>(cursor.data_pos);
  }
}

// Percent of a part in a whole, as the statistics print it.
int percent(double part, double whole) { return static_cast<int>(part * 100.0 / whole); }

}  // namespace

int chk_key(torvane_job* job, torvane_check* check, isam_info* info) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  isam_base& base = share->base;
  FILE* out = job->out;
  heading(job, "- check index reference");

  // Fixed rows lie at every multiple of the record length; the deleted
  // ones are counted by chk_del, the others by each key.
  const bool fixed = share->data_type == ISAM_DATA_FIXED;
  uint32_t expected =
      fixed ? calc_checksum(state.records + state.deleted - 1) * base.record_length : 0;
  const uint32_t deleted_sum = check->record_checksum;

  tree_walk walk(job, check, info, file_length(share->index_fd));
  if (!walk.start() || !walk.page(1)) {
    print_error(job, "Not Enough memory");
    return -1;
  }
  uint64_t all_keydata = 0, all_totaldata = 0, all_length = 0;
  for (uint32_t k = 0; k < state.keys_in_use; k++) {
    isam_keydef* keydef = &share->keydefs[k];
    check->unique_count = 0;
    check->record_checksum = deleted_sum;
    if (!(job->opt.testflag & TEST_SILENT) && state.keys_in_use > 1)
      fprintf(out, "- check data record references index: %u\n", k + 1);
    if (state.key_root[k] == ISAM_NO_LINK && !state.records) continue;

    uint32_t keys = 0;
    walk.begin(keydef, &keys);
    const wz_off_t root = isam_link_pos(state.key_root[k]);
    if (!_nisam_read_keypage(info, keydef, root, walk.page(1)) || !walk.claim_root(root)) {
      print_error(job, "Can't read indexpage from filepos: %lu", ul(state.key_root[k]));
      return -1;
    }
    check->key_file_blocks += keydef->block_length;
    check->keydata = check->totaldata = 0;
    check->key_blocks = check->max_level = 0;
    if (walk.check_page(root, walk.page(1), 1)) return -1;

    if (keys != state.records) {
      print_error(job, "Found %lu keys of %lu", ul(keys), ul(state.records));
      return -1;
    }
    if (k == 0 && !fixed) {
      expected = check->record_checksum;
    } else if (check->record_checksum != expected) {
      if (k == 0)
        print_error(job, "Key 1 doesn't point at all records");
      else
        print_error(job, "Key %u doesn't point at same records that key 1", k + 1);
      return -1;
    }

    const uint64_t length = uint64_t{isam_key_length(info, keydef)} * keys + 2 * check->key_blocks;
    if ((job->opt.testflag & TEST_INFO) && check->totaldata && keys)
      fprintf(out, "Key: %2u:  Keyblocks used: %3d%%  Packed: %4d%%  Max levels: %2u\n", k + 1,
              percent(check->keydata, check->totaldata),
              percent(double(length) - double(check->keydata), length), check->max_level);
    all_keydata += check->keydata;
    all_totaldata += check->totaldata;
    all_length += length;
    base.rows_per_key[k] =
        check->unique_count
            ? static_cast<uint32_t>((uint64_t{state.records} + check->unique_count / 2) /
                                    check->unique_count)
            : 1;
  }
  if ((job->opt.testflag & TEST_INFO) && all_totaldata) {
    if (state.keys_in_use > 1)
      fprintf(out, "Total:    Keyblocks used: %3d%%  Packed: %4d%%\n\n",
              percent(all_keydata, all_totaldata),
              percent(double(all_length) - double(all_keydata), all_length));
    else
      putc('\n', out);
  }
  if (check->key_file_blocks != state.key_file_length)
    print_warning(job, "Some data are unreferenced in keyfile");
  check->record_checksum -= deleted_sum;
  return (job->opt.testflag & TEST_ANALYZE) ? update_state_info(job, info, UPDATE_STAT) : 0;
}
