// Internal to the engine; programs do not use it.
// The buffers of the levels of key insertions and deletions: per level of
// the descent a page buffer of block_length + ISAM_INSERT_ROOM bytes and a
// key buffer of ISAM_MAX_KEY_BUFFER bytes, taken from chunks of levels that
// are allocated as a descent first goes that deep and kept for the next
// one, and, in the same allocation as the first chunk, a region of its
// own (extra_bytes).  Sizes come from the table's longest block length
// (checked at open) and the longest key, never from page contents.  A
// handle keeps one arena (engine/key_writes.h).
//
// Built by: engine/key_insert.cc, engine/key_delete.cc.  Tested by:
// tests/engine/key_insert_test.cc, tests/engine/key_delete_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/search.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sys.h"

// Whether the neighbour of the child page whose pointer ends at key_pos
// in a father (keys from father_first to father_end) that a balance or an
// underflow takes is its right one: the last child takes its left
// neighbour, the first its right one, the others alternate with the
// share's balance_turn (counted for every child but the last).
inline bool isam_neighbour_is_right(isam_share* share, const uchar* father_first,
                                    const uchar* key_pos, const uchar* father_end) {
  if (key_pos != father_end && (share->balance_turn++ & 1)) return true;
  return key_pos == father_first;
}

class isam_level_arena {
 public:
  explicit isam_level_arena(uint32_t block_length, size_t extra_bytes = 0)
      : page_room_(block_length + ISAM_INSERT_ROOM),
        level_size_(round8(page_room_) + round8(ISAM_MAX_KEY_BUFFER)),
        extra_bytes_(extra_bytes) {}
  ~isam_level_arena() {
    for (uchar* chunk : chunks_) wz_no_flags_free(chunk);
  }
  isam_level_arena(const isam_level_arena&) = delete;
  isam_level_arena& operator=(const isam_level_arena&) = delete;

  // The page buffer of a level (page_room bytes) and its key buffer
  // (ISAM_MAX_KEY_BUFFER bytes), or false with wz_errno 12.  depth below
  // ISAM_MAX_TREE_DEPTH.
  bool level(uint32_t depth, uchar** page, uchar** key) {
    uchar*& chunk = chunks_[depth / kLevelsPerChunk];
    if (!chunk) {
      const size_t extra = depth < kLevelsPerChunk ? extra_bytes_ : 0;
      chunk = static_cast<uchar*>(wz_malloc(size_t{kLevelsPerChunk} * level_size_ + extra, 0));
      if (!chunk) {
        wz_errno = ISAM_E_OUT_OF_MEMORY;
        return false;
      }
    }
    *page = chunk + size_t{depth % kLevelsPerChunk} * level_size_;
    *key = *page + round8(page_room_);
    return true;
  }
  // The region of extra_bytes, once level 0 has been taken.
  uchar* extra() const { return chunks_[0] + size_t{kLevelsPerChunk} * level_size_; }
  // Takes the chunks of levels 0 to levels - 1 now: false with wz_errno 12.
  bool reserve(uint32_t levels) {
    uchar *page, *key;
    for (uint32_t depth = 0; depth < levels && depth < ISAM_MAX_TREE_DEPTH;
         depth += kLevelsPerChunk)
      if (!level(depth, &page, &key)) return false;
    return true;
  }

 private:
  static constexpr uint32_t kLevelsPerChunk = 8;
  static constexpr uint32_t kChunks = ISAM_MAX_TREE_DEPTH / kLevelsPerChunk;
  static size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }
  size_t page_room_;
  size_t level_size_;
  size_t extra_bytes_;
  uchar* chunks_[kChunks] = {};
};
