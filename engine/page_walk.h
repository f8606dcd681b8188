// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The bounded walk of one key tree read from the index file, as the
// programs' check and page sorts make it: which pages the walk has met, how
// deep it is, and a page and key buffer for each of its levels.  The
// caller descends itself (reading each page, with the page cursor of
// engine/keypage_format.h, in the order it needs) and claims every page
// before it reads it.
//
// A tree read from the file is untrusted: its child pointers may lead off
// the page grid, past the index's length, back to a page already met (a
// cycle, or a page with two parents) or deeper than any tree grows.  The
// walk keeps a map of the index file from key_start to an end the caller
// gives, one bit per nisam_block_size, and a claim is refused, the map
// unchanged, for a level outside 1 to ISAM_MAX_TREE_DEPTH (the root is 1;
// the engine's own descents stop at the same depth), a position off the
// page grid, a page that reaches past the map's end, or one any part of
// which was claimed before.  So a walk that claims every page it reads
// reads each at most once and ends.
//
// The walk prints nothing and sets no wz_errno: a refused claim is false,
// a buffer that cannot be had is null, and the caller names what it met
// (a page that does not decode is the page cursor's fault).  Buffers come
// from the heap at a level's first use and live as long as the walk.
//
// Built by: engine/page_walk.cc.  Tested by: tests/engine/page_walk_test.cc,
// tests/torvane/check_test.cc, tests/torvane/sort_index_test.cc,
// tests/torvane/sort_records_test.cc.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/nisam.h"
#include "engine/search.h"

class isam_page_walk {
 public:
  explicit isam_page_walk(isam_info* info) : info_(info) {}

  // Makes the map of the pages that end at or before `end` (a position in
  // the index file); false when memory is short.
  bool start(uint64_t end);
  // Starts the walk of the index keydef (one of the share's key
  // definitions), after start: no page met yet.
  void begin(const isam_keydef* keydef);
  // Claims the page at pos for `level`: true, the page marked met; false
  // for a page the walk refuses (see above).
  bool claim(wz_off_t pos, uint32_t level);
  // The level's page buffer (base.max_block_length bytes) and key buffer
  // (base.max_key_length bytes, right behind the page); null for a level
  // outside 1 to ISAM_MAX_TREE_DEPTH or when memory is short.
  uchar* page(uint32_t level) { return buffer(level); }
  uchar* key(uint32_t level);

 private:
  uchar* buffer(uint32_t level);

  isam_info* info_;
  const isam_keydef* keydef_ = nullptr;
  uint64_t slots_ = 0;
  std::unique_ptr<uint64_t[]> met_;
  std::unique_ptr<uchar[]> levels_[ISAM_MAX_TREE_DEPTH];
};
