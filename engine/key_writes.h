// Internal to the engine; programs do not use it.
// The page writes of one key insertion or deletion, and their order.
//
// A change to a B-tree moves keys between pages: into a new page (a split,
// a three-page balance, a new root), into a neighbour (a balance, a merge,
// a share-out), up into a father (the middle key of a split, a new
// separator) or up past several levels (a deleted node key's
// predecessor).  Without a log, what keeps the tree whole when a write
// fails part-way is the order of the writes: a page that receives keys is
// written before the page that gives them up is rewritten, so that at
// every point each key the tree held is still found by a search (perhaps
// twice), and a failure before the first page of the tree is rewritten
// leaves the tree exactly as it was.
//
// So the levels of a change do not write pages of the tree themselves;
// they note them here, and commit() writes them in this order:
//
//   1. `first`: pages written as they were before anything else changed
//      but for one key (a deleted node key replaced by its predecessor,
//      which then lies both there and in its leaf);
//   2. `gains`: pages that receive keys, and fathers whose separators or
//      child pointers change, in the order noted.  The levels note on the
//      way up, lower levels first, so a page that receives keys is written
//      before the father that sends searches for them to it;
//   3. the root of the index, when it changes (in memory; the state is
//      written by the caller);
//   4. `loses`: pages that give keys away, in the reverse order of their
//      notes: higher levels first, each once the pages and separators that
//      now hold its keys are written, and once the page above that refers
//      to a page split off from it is;
//   5. `frees`: pages that leave the tree, put on the free chain last,
//      once nothing written refers to them.
//
// A later note of a page replaces an earlier one (the page's last image
// and role count); a `first` note stays, and a later image equal to it is
// not written again.  Images noted must stay as they are until commit():
// the levels' own buffers, or spares taken here.
//
// Pages new to the tree (new_page) are written at once: no page on disk
// refers to them yet, and a split's or a balance's new page is so on disk
// before the page it takes keys from is rewritten.  A change that fails
// before commit() gives its new pages back when this record goes (the
// index file's end moves back over pages taken there, pages taken from
// the free chain return to it), so key_file_length never covers a page
// that was not written and no page is lost.
//
// A write that fails part-way is undone: when a change writes more than
// one page, commit() first reads the images the tree's pages have on disk
// (or in the cache), and after a failed write it puts back every page it
// touched, last first, with the root and the free chain as they were, and
// gives the new pages back.  So a change that returns -1 leaves the index
// as it was, whatever failed; only when the writes that put the pages back
// fail too does the index stay as the failed write left it, where every
// key it held is still found.
//
// With the key cache holding changes (the handle holds a table lock) the
// order only decides what the cache holds at each point; the cache writes
// its changed blocks in position order at the next flush.
//
// Memory.  A handle keeps the memory of its key changes from one to the
// next until it is closed (isam_key_memory): the level arena and spare
// page buffers (neighbours, a `first` copy, the pages' images on disk).
// Before it writes anything, each change reserves what a later change of
// the same index, one level deeper at most, needs; so when a row change
// fails part-way, the keys it changed already are taken back without
// asking for memory, and a change that finds none fails before it writes
// a page.
//
// Built by: engine/key_writes.cc.  Tested by: tests/engine/key_insert_test.cc,
// tests/engine/row_undo_test.cc,
// tests/engine/key_delete_test.cc, tests/engine/key_insert_model_test.cc,
// tests/engine/key_delete_model_test.cc, tests/engine/engine_full_disk_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/key_levels.h"
#include "engine/nisam.h"
#include "engine/search.h"

class isam_key_memory {
 public:
  // The handle's, made on its first key change: null with wz_errno 12.
  static isam_key_memory* of(isam_info* info);
  // Frees the handle's (close).
  static void release(isam_info* info);

  isam_level_arena& arena() { return arena_; }
  // A deletion's buffers, once level 0 is taken: room for two pages and a
  // separator, and for a father's new form.
  uchar* joined() { return arena_.extra(); }
  uchar* father() { return arena_.extra() + 2 * page_room_; }
  // A page buffer (the longest block + ISAM_INSERT_ROOM bytes) from the
  // spares, null with wz_errno 12; given back when no longer used.
  uchar* take_spare();
  void give_spare(uchar* spare);
  // Levels 0 to levels - 1 and `spares` free spare buffers taken now:
  // false with wz_errno 12.
  bool reserve(uint32_t levels, uint32_t spares);

 private:
  isam_key_memory(size_t page_room, uint32_t block_length);
  ~isam_key_memory();
  size_t page_room_;
  isam_level_arena arena_;
  uchar* free_spares_ = nullptr;  // chained through a link in front of each
  uint32_t free_count_ = 0;
};

class isam_key_writes {
 public:
  // For a change of keydef's index through the handle, with the handle's
  // key memory (made here on first use; when none can be had, spare()
  // and commit() fail with 12).
  isam_key_writes(isam_info* info, isam_keydef* keydef);
  // Gives the new pages back unless commit() was reached; the spares go
  // back to the handle's memory.
  ~isam_key_writes();
  isam_key_writes(const isam_key_writes&) = delete;
  isam_key_writes& operator=(const isam_key_writes&) = delete;

  isam_info* info() const { return info_; }
  isam_keydef* keydef() const { return keydef_; }
  // The handle's key memory, or null (12) when none could be had.
  isam_key_memory* memory() const { return memory_; }

  // A page for the tree (_nisam_new), or ISAM_NO_POS with wz_errno.
  wz_off_t new_page();
  // Writes a page taken with new_page: 0, or -1 with wz_errno.
  int write_new(wz_off_t pos, const uchar* page);
  // A page buffer (block_length + ISAM_INSERT_ROOM bytes) that lives as
  // long as this record, or null with wz_errno 12.
  uchar* spare();
  // The change went `levels` levels deep (the reservation of commit()).
  void reached(uint32_t levels) {
    if (levels > levels_) levels_ = levels;
  }

  // Notes of pages of the tree (see above).  A note that finds no room
  // makes commit() fail with 12 before it writes anything.
  void first(wz_off_t pos, const uchar* page);  // copies the page
  void gains(wz_off_t pos, const uchar* page);
  void loses(wz_off_t pos, const uchar* page);
  void frees(wz_off_t pos);
  // Index k's root becomes `root` (a page position, or ISAM_NO_POS).
  void sets_root(uint32_t k, wz_off_t root);

  // Reserves the memory of a later change (see above), then writes the
  // noted pages in order (the root changes once every page that gains
  // keys is written): 0, or -1 with wz_errno (12 before any write, or the
  // error of the read or write that failed), the index as it was (see
  // above).
  int commit();

 private:
  enum role : uint8_t { kFirst, kGains, kLoses, kFrees };
  struct note {
    wz_off_t pos;
    const uchar* page;
    role kind;
  };
  // A page the change rewrites, with its image before the change.
  struct original {
    wz_off_t pos;
    uchar* page;
  };
  // A write of commit(), in order: the note, and the head of the free
  // chain before it.
  struct touch {
    const note* n;
    uint32_t free_before;
  };
  void add(wz_off_t pos, const uchar* page, role kind);
  // Writes a noted page unless a `first` note wrote these bytes already.
  int write_noted(const note& n);
  // The images on disk of the noted pages: 0, or -1 with wz_errno.
  int keep_originals();
  int write_all();
  int write_one(const note& n);
  // Puts back what write_all() did: true when every page is back.
  bool roll_back();
  void restore_root();
  void give_back();

  // A change notes at most a few pages per level, rewrites at most two
  // per level (a page and its neighbour; the father is the page of the
  // level above), and takes a page per level and one for a new root.
  static constexpr size_t kMaxNotes = 4 * ISAM_MAX_TREE_DEPTH + 4;
  static constexpr size_t kMaxNewPages = ISAM_MAX_TREE_DEPTH + 2;
  // Spares a change of `levels` levels takes at most: a neighbour per
  // level, a `first` copy, the images of the pages it rewrites.
  static constexpr uint32_t spares_for(uint32_t levels) { return 3 * levels + 1; }
  static constexpr size_t kMaxSpares = 3 * ISAM_MAX_TREE_DEPTH + 2;  // spares_for the deepest, + 1

  isam_info* info_;
  isam_keydef* keydef_;
  isam_key_memory* memory_;
  note notes_[kMaxNotes];
  size_t note_count_ = 0;
  wz_off_t new_pages_[kMaxNewPages];  // in the order taken
  size_t new_count_ = 0;
  uchar* spares_[kMaxSpares];
  size_t spare_count_ = 0;
  original originals_[kMaxNotes];
  size_t original_count_ = 0;
  touch touches_[kMaxNotes];
  size_t touch_count_ = 0;
  uint32_t levels_ = 0;
  bool root_changes_ = false;
  uint32_t root_k_ = 0;
  wz_off_t root_ = ISAM_NO_POS;
  bool root_set_ = false;    // commit() put root_ in the state
  uint32_t root_before_ = 0;  // the state's root before that
  size_t root_touches_ = 0;   // writes done when it did
  bool out_of_room_ = false;
  bool committed_ = false;
};
