// What the two rewrites of a table's pages share (sort_index.cc,
// sort_records.cc): the bounded walk of one key tree.
//
// A tree read from the index file is untrusted: its child pointers may lead
// off the page grid, past the index's length, back to a page already met
// (a cycle, or a page in two places) or deeper than any tree grows.  The
// walk claims every page before it is read: one bit per nisam_block_size
// of the index file from key_start to the state's key_file_length marks
// the pages met, and at most ISAM_MAX_TREE_DEPTH levels are walked, each
// with a page buffer and a key buffer of its own on the heap (made at the
// level's first use).  So a walk reads every page at most once and ends.
//
// Built by: programs/torvane/sort_index.cc.  Tested by:
// tests/torvane/sort_index_test.cc, tests/torvane/sort_records_test.cc.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"

class sort_page_walk {
 public:
  explicit sort_page_walk(isam_info* info) : info_(info) {}

  // Makes the bitmap; false when memory is short.
  bool start();
  // Starts the walk of one index: no page met yet.
  void begin(isam_keydef* keydef);
  // Claims the page at pos for a level (1 for the root): false when it lies
  // off the page grid, ends past the index's length, was met before, or
  // the level is deeper than ISAM_MAX_TREE_DEPTH.
  bool claim(wz_off_t pos, uint32_t level);
  // The level's page buffer (max_block_length bytes) and key buffer
  // (max_key_length bytes); null when memory is short.
  uchar* page(uint32_t level) { return buffer(level); }
  uchar* key(uint32_t level) {
    uchar* b = buffer(level);
    return b ? b + info_->share->base.max_block_length : nullptr;
  }

 private:
  uchar* buffer(uint32_t level);

  isam_info* info_;
  isam_keydef* keydef_ = nullptr;
  uint64_t slots_ = 0;
  std::unique_ptr<uint64_t[]> met_;
  std::unique_ptr<uchar[]> levels_[ISAM_MAX_TREE_DEPTH];
};
