// Sorting the index pages: every key tree in use is copied into a new index
// file (".TMM") with its pages in depth-first order, each page right before
// its subtrees and each tree right after the one before it (the first right
// after the header), and no free pages.
//
// The new file, from the header's first byte:
//
//   0          key_start   the header, copied (the driver then writes the
//                          state into it)
//   key_start  ...         index 0's root, its first child's subtree, its
//                          second child's subtree, ...; then index 1's tree
//   new length             key_file_length: the pages in use and no more
//
// The table's index file is never written.  It stays open, and so locked,
// until the driver has put the new file in place: closing it would drop the
// process's locks on it while the table's name still leads to it.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/cli/shown.h"
#include "programs/torvane/repair_files.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

// Copies the page at page_pos, read into `page` on `level`, and the tree
// below it into the new file from *new_file_pos on: this page first, then
// each child's subtree in order, every child pointer rewritten to where its
// page goes.  0; 1 for damage or a failed write (reported); -1 when memory
// is short.
int sort_one_index(torvane_job* job, isam_info* info, isam_page_walk* walk, isam_keydef* keydef,
                   wz_off_t page_pos, uchar* page, uint32_t level, int new_file,
                   uint64_t* new_file_pos) {
  const uint64_t here = *new_file_pos;
  *new_file_pos += keydef->block_length;
  isam_page_cursor cursor;
  bool more = isam_page_cursor_start(&cursor, info, keydef, page, walk->key(level));
  while (more) {
    if (cursor.child_width) {
      const wz_off_t child = cursor.child;
      _nisam_kpointer(info, cursor.child_at, static_cast<wz_off_t>(*new_file_pos));
      if (!walk->claim(child, level + 1)) {
        print_error(job, "Can't read keys from filepos: %lu", ul(child));
        return 1;
      }
      uchar* child_page = walk->page(level + 1);
      if (!child_page || !walk->key(level + 1)) {
        print_error(job, "Not Enough memory");
        return -1;
      }
      if (!_nisam_fetch_keypage(info, keydef, child, child_page, 0)) {
        print_error(job, "Can't read keys from filepos: %lu", ul(child));
        return 1;
      }
      if (int result = sort_one_index(job, info, walk, keydef, child, child_page, level + 1,
                                      new_file, new_file_pos))
        return result;
    }
    more = isam_page_cursor_next(&cursor);
  }
  if (cursor.fault != key_page_fault::kNone) {
    print_error(job, "Can't read keys from filepos: %lu", ul(page_pos));
    return 1;
  }
  const uint32_t used = isam_page_used(page);
  memset(page + used, 0, keydef->block_length - used);
  if (wz_pwrite(new_file, page, keydef->block_length, static_cast<wz_off_t>(here),
                WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL)) {
    print_error(job, "Can't write indexblock, error: %d", wz_errno);
    return 1;
  }
  return 0;
}

// Copies every tree in use into the new file; their new roots in roots.
// 0, or non-zero after the message.
int sort_trees(torvane_job* job, isam_info* info, int new_file, uint32_t* roots,
               uint64_t* new_file_pos) {
  isam_share* share = info->share;
  isam_page_walk walk(info);
  if (!walk.start(share->state.key_file_length) || !walk.page(1) || !walk.key(1)) {
    print_error(job, "Not Enough memory");
    return -1;
  }
  for (uint32_t k = 0; k < share->state.keys_in_use; k++) {
    const uint32_t root = share->state.key_root[k];
    if (root == ISAM_NO_LINK) continue;
    isam_keydef* keydef = &share->keydefs[k];
    walk.begin(keydef);
    uchar* page = walk.page(1);
    if (!walk.claim(root, 1) || !_nisam_fetch_keypage(info, keydef, root, page, 0)) {
      print_error(job, "Can't read indexpage from filepos: %lu", ul(root));
      return 1;
    }
    roots[k] = static_cast<uint32_t>(*new_file_pos);
    if (int result =
            sort_one_index(job, info, &walk, keydef, root, page, 1, new_file, new_file_pos))
      return result;
  }
  return 0;
}

}  // namespace

int sort_index(repair_session* session) {
  torvane_job* job = session->job;
  isam_info* info = session->info;
  const char* name = session->name;
  isam_share* share = info->share;
  isam_state& state = share->state;
  if (!(job->opt.testflag & TEST_SILENT))
    shown_printf(job->out, "- Sorting index for ISAM-table '%s'\n", name);
  if (job->out_flag & NEW_INDEX_FILE) {
    // The index in use is the row sort's new one, open under the name the
    // new file takes: that name goes, the handle keeps the file.
    if (delete_new_file(job, table_part::kIndex)) return -1;
  }
  const int new_file = create_new_file(job, table_part::kIndex);
  const char* new_name = job->index.new_name;
  if (new_file < 0) return -1;

  uint32_t roots[ISAM_MAX_KEYS];
  std::fill(std::begin(roots), std::end(roots), ISAM_NO_LINK);
  uint64_t new_file_pos = share->base.key_start;
  if (filecopy(job, new_file, share->index_fd, 0, share->base.key_start, "headerblock") ||
      sort_trees(job, info, new_file, roots, &new_file_pos) ||
      lock_file(job, new_file, 0, ISAM_LOCK_WRITE, "tempfile", new_name)) {
    wz_close(new_file, 0);
    delete_new_file(job, table_part::kIndex);
    return -1;
  }

  // The table's own index file stays open and locked (see above); a row
  // sort's new index that this one replaces is only a temporary file.
  int old_file = -1;
  if (_nisam_index_file_replace(share, new_file, &old_file)) {
    print_error(job, "%d when switching to the new indexfile", wz_errno);
    wz_close(new_file, 0);
    delete_new_file(job, table_part::kIndex);
    return -1;
  }
  if (job->replaced_index_fd >= 0)
    wz_close(old_file, WZ_REPORT);
  else
    job->replaced_index_fd = old_file;
  info->last_page = ISAM_NO_POS;
  job->out_flag |= NEW_INDEX_FILE;
  state.create_version = static_cast<uint32_t>(time(nullptr));
  state.key_file_length = static_cast<uint32_t>(new_file_pos);
  info->update |= ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;
  // Keys not in use had no pages copied: they have no tree now.
  for (uint32_t k = 0; k < ISAM_MAX_KEYS; k++) {
    state.key_root[k] = roots[k];
    state.key_free[k] = ISAM_NO_LINK;
  }
  return 0;
}
