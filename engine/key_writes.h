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
// With the key cache holding changes (the handle holds a table lock) the
// order only decides what the cache holds at each point; the cache writes
// its changed blocks in position order at the next flush.
//
// Built by: engine/key_writes.cc.  Tested by: tests/engine/key_insert_test.cc,
// tests/engine/key_delete_test.cc, tests/engine/key_insert_model_test.cc,
// tests/engine/key_delete_model_test.cc, tests/engine/engine_full_disk_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam.h"

class isam_key_writes {
 public:
  isam_key_writes(isam_info* info, isam_keydef* keydef) : info_(info), keydef_(keydef) {}
  // Gives the new pages back unless commit() was reached.
  ~isam_key_writes();
  isam_key_writes(const isam_key_writes&) = delete;
  isam_key_writes& operator=(const isam_key_writes&) = delete;

  isam_info* info() const { return info_; }
  isam_keydef* keydef() const { return keydef_; }

  // A page for the tree (_nisam_new), or ISAM_NO_POS with wz_errno.
  wz_off_t new_page();
  // Writes a page taken with new_page: 0, or -1 with wz_errno.
  int write_new(wz_off_t pos, const uchar* page);
  // A page buffer (block_length + ISAM_INSERT_ROOM bytes) that lives as
  // long as this record, or null with wz_errno 12.
  uchar* spare();

  // Notes of pages of the tree (see above).  A note that finds no memory
  // makes commit() fail with 12 before it writes anything.
  void first(wz_off_t pos, const uchar* page);  // copies the page
  void gains(wz_off_t pos, const uchar* page);
  void loses(wz_off_t pos, const uchar* page);
  void frees(wz_off_t pos);
  // Index k's root becomes `root` (a page position, or ISAM_NO_POS).
  void sets_root(uint32_t k, wz_off_t root);

  // Writes the noted pages in order: 0, or -1 with wz_errno of the first
  // write that failed; the pages before it stay written, the root changes
  // only once every page that gains keys is written.
  int commit();

 private:
  enum role : uint8_t { kFirst, kGains, kLoses, kFrees };
  struct note {
    wz_off_t pos;
    const uchar* page;
    role kind;
  };
  void add(wz_off_t pos, const uchar* page, role kind);
  // Writes a noted page unless a `first` note wrote these bytes already.
  int write_noted(const note& n);
  void give_back();

  static constexpr size_t kInlineNotes = 16;
  static constexpr size_t kInlinePages = 8;

  isam_info* info_;
  isam_keydef* keydef_;
  note inline_notes_[kInlineNotes];
  note* notes_ = inline_notes_;
  size_t note_count_ = 0;
  size_t note_room_ = kInlineNotes;
  wz_off_t inline_pages_[kInlinePages];
  wz_off_t* new_pages_ = inline_pages_;  // in the order taken
  size_t new_count_ = 0;
  size_t new_room_ = kInlinePages;
  uchar* spares_ = nullptr;  // chain of spare buffers, linked through their first bytes
  bool root_changes_ = false;
  uint32_t root_k_ = 0;
  wz_off_t root_ = ISAM_NO_POS;
  bool out_of_memory_ = false;
  bool committed_ = false;
};
