// The page walk's map of pages met and its level buffers (engine/
// page_walk.h).
#include "engine/page_walk.h"

#include <algorithm>
#include <new>

#include "engine/keypage_format.h"
#include "engine/nisam_records.h"

namespace {

// The map's word that holds a slot's bit, and the bit.
uint64_t word_of(uint64_t slot) { return slot / 64; }
uint64_t bit_of(uint64_t slot) { return uint64_t{1} << (slot % 64); }

}  // namespace

bool isam_page_walk::start(uint64_t end) {
  const uint64_t first = info_->share->base.key_start;
  slots_ = end > first ? (end - first) / nisam_block_size : 0;
  met_.reset(new (std::nothrow) uint64_t[word_of(slots_) + 1]);
  return met_ != nullptr;
}

void isam_page_walk::begin(const isam_keydef* keydef) {
  keydef_ = keydef;
  std::fill(met_.get(), met_.get() + word_of(slots_) + 1, 0);
}

bool isam_page_walk::claim(wz_off_t pos, uint32_t level) {
  const isam_share* share = info_->share;
  if (level < 1 || level > ISAM_MAX_TREE_DEPTH || !isam_page_pos_on_grid(share, pos))
    return false;
  // On the grid, pos is at or after key_start: the page's slots.
  const uint64_t first = (static_cast<uint64_t>(pos) - share->base.key_start) / nisam_block_size;
  const uint64_t end = first + std::max<uint64_t>(1, keydef_->block_length / nisam_block_size);
  if (end > slots_) return false;
  for (uint64_t s = first; s < end; s++)
    if (met_[word_of(s)] & bit_of(s)) return false;
  for (uint64_t s = first; s < end; s++) met_[word_of(s)] |= bit_of(s);
  return true;
}

uchar* isam_page_walk::key(uint32_t level) {
  uchar* b = buffer(level);
  return b ? b + info_->share->base.max_block_length : nullptr;
}

uchar* isam_page_walk::buffer(uint32_t level) {
  if (level < 1 || level > ISAM_MAX_TREE_DEPTH) return nullptr;
  std::unique_ptr<uchar[]>& b = levels_[level - 1];
  if (!b) {
    const isam_base& base = info_->share->base;
    b.reset(new (std::nothrow) uchar[base.max_block_length + base.max_key_length]);
  }
  return b.get();
}
