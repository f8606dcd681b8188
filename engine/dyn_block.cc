// Placement of packed rows in the blocks of a dynamic-row data file (block
// layout in engine/dyn_block_format.h): where a row's next block goes, how
// a block is cut and filled, and the three chain operations the row slots
// and the checker's row writer share.
//
// A row's blocks are taken from the head of the delete chain (most recently
// freed first) and then appended.  A linked block names its successor
// before that successor is chosen, so the choice is made the same way in
// both places (use_of_head below): the chain's head when it can hold a
// header and a byte of the rest, else the end of the file.
//
// The state counters change in memory only; they reach the index file
// through the caller's state write.  A failure part-way through a chain
// leaves the blocks written so far and the counters as they then were; the
// checker finds such blocks.
#include <cstring>

#include "engine/dyn_block.h"
#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint64_t kMaxFilePos = 0xFFFFFFFFu;

// A block that cannot be followed: 127, unless reading its header failed
// with an error of its own.
int block_fail(uint32_t bits) {
  if (!(bits & (ISAM_BLOCK_ERROR | ISAM_BLOCK_FATAL_ERROR))) wz_errno = ISAM_E_DATA_CRASHED;
  return 1;
}

// Decodes the head of the delete chain into *block; false (127) when it is
// not a deleted block lying inside the file.
bool read_chain_head(isam_info* info, dyn_block_info* block) {
  const isam_state& state = info->share->state;
  block->expect_continuation = 0;
  info->record_cache.seek_pending = 1;
  uint32_t bits = _nisam_get_block_info(block, info->data_fd, state.delete_link);
  if (bits != ISAM_BLOCK_DELETED) return !block_fail(bits);
  if (uint64_t{state.delete_link} + block->block_length > state.data_file_length)
    return isam_fail(ISAM_E_DATA_CRASHED, false);
  return true;
}

// What becomes of the chain's head, a deleted block of `length` bytes,
// for the next part of a row of `rest` bytes.  It must hold a header and a
// byte of the row; a row's first block under ISAM_MIN_FIRST_BLOCK bytes
// must hold the whole row (a later, longer row could not link on from it).
// A block that fails this is passed over for an append, unless it is a
// first block in a table whose blocks are never that short: then the
// chain is damaged.
enum head_use { kTake, kPassOver, kDamaged };

head_use use_of_head(const isam_share* share, uint64_t length, uint64_t rest, bool continuation) {
  dyn_block_plan plan;
  bool fits = isam_dyn_block_plan(length, rest, continuation, &plan) &&
              (continuation || length >= ISAM_MIN_FIRST_BLOCK || !plan.linked);
  if (fits) return kTake;
  if (continuation || share->base.min_block_length < ISAM_MIN_FIRST_BLOCK) return kPassOver;
  return kDamaged;
}

// The link a linked block writes for the rest of its row: where
// _nisam_find_writepos will put that rest.  ISAM_NO_POS with wz_errno
// when the chain's head cannot be read.
wz_off_t next_block_of_rest(isam_info* info, uint64_t rest) {
  const isam_state& state = info->share->state;
  if (state.delete_link != ISAM_NO_LINK) {
    dyn_block_info head;
    if (!read_chain_head(info, &head)) return ISAM_NO_POS;
    if (use_of_head(info->share, head.block_length, rest, true) == kTake) return state.delete_link;
  }
  return state.data_file_length;
}

// A row that no block chain can take, or whose appended blocks could carry
// the file past 4 GiB - 1: 135 before any block is written.
bool row_too_long(const isam_share* share, uint64_t length) {
  if (length < ISAM_MAX_DYN_ROW_LENGTH &&
      share->state.data_file_length + isam_dyn_worst_growth(length, share->base.min_block_length) <=
          kMaxFilePos)
    return false;
  wz_errno = ISAM_E_DATA_FULL;
  return true;
}

// Writes `length` bytes at pos: through the record write cache when the
// handle is appending at the cache's position, else directly.
bool write_block(isam_info* info, const uchar* bytes, size_t length, wz_off_t pos) {
  io_cache* cache = &info->record_cache;
  if ((info->opt_flag & ISAM_HANDLE_WRITE_CACHE) && (info->update & ISAM_UPD_APPENDED) &&
      wz_b_tell(cache) == pos)
    return wz_b_write(cache, bytes, length) == 0;
  cache->seek_pending = 1;
  return wz_pwrite(info->data_fd, bytes, length, pos, WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL) == 0;
}

}  // namespace

int _nisam_find_writepos(isam_info* info, uint64_t rest, bool continuation, wz_off_t* pos,
                         uint64_t* block_length) {
  isam_share* share = info->share;
  isam_state& state = share->state;
  if (state.delete_link != ISAM_NO_LINK) {
    dyn_block_info head;
    if (!read_chain_head(info, &head)) return -1;
    head_use use = use_of_head(share, head.block_length, rest, continuation);
    if (use == kDamaged) {
      return isam_fail(ISAM_E_DATA_CRASHED);
    }
    if (use == kTake) {
      *pos = state.delete_link;
      *block_length = head.block_length;
      state.delete_link = isam_pos_link(head.next_pos);
      state.deleted--;
      state.empty_bytes -= head.block_length;
      return 0;
    }
  }
  const uint64_t length = isam_dyn_append_length(rest, share->base.min_block_length, continuation);
  if (state.data_file_length >= share->base.max_data_file_length ||
      state.data_file_length + length > kMaxFilePos) {
    wz_errno = ISAM_E_DATA_FULL;
    return -1;
  }
  *pos = state.data_file_length;
  *block_length = length;
  state.data_file_length += static_cast<uint32_t>(length);
  state.split++;
  info->update |= ISAM_UPD_APPENDED;
  return 0;
}

bool isam_dyn_block_first_needs_length(const isam_share* share) {
  return share->state.delete_link != ISAM_NO_LINK &&
         share->base.min_block_length < ISAM_MIN_FIRST_BLOCK;
}

wz_off_t isam_dyn_block_first_pos(isam_info* info, uint64_t length) {
  const isam_share* share = info->share;
  const isam_state& state = share->state;
  if (!isam_dyn_block_first_needs_length(share))
    return state.delete_link != ISAM_NO_LINK ? state.delete_link : state.data_file_length;
  dyn_block_info head;
  if (!read_chain_head(info, &head)) return ISAM_NO_POS;
  switch (use_of_head(share, head.block_length, length, false)) {
    case kTake:
      return state.delete_link;
    case kPassOver:
      return state.data_file_length;
    default:
      return isam_fail(ISAM_E_DATA_CRASHED, ISAM_NO_POS);
  }
}

int _nisam_write_part_record(isam_info* info, wz_off_t pos, uint64_t block_length,
                             uint32_t next_block, uchar** record, uint64_t* rest,
                             uint32_t* flag) {
  isam_state& state = info->share->state;
  const bool continuation = *flag != 0;
  dyn_block_plan plan;
  if (!isam_dyn_block_plan(block_length, *rest, continuation, &plan)) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return 1;
  }
  uint32_t next = next_block;
  if (plan.linked && next == ISAM_NO_LINK) {
    wz_off_t rest_pos = next_block_of_rest(info, *rest - plan.data_length);
    if (rest_pos == ISAM_NO_POS) return 1;
    next = static_cast<uint32_t>(rest_pos);
  }

  // The block is staged around the row's bytes: its header in front of
  // them, its zero tail and a cut-off piece's header behind; what those
  // bytes held is put back after the write.
  uchar* data = *record;
  uchar* start = data - plan.header_length;
  uchar* tail = data + plan.data_length;
  const uint32_t tail_length = plan.block_length - plan.header_length - plan.data_length;
  const uint32_t behind = tail_length + (plan.cut_length ? ISAM_DELETED_BLOCK_HEADER : 0);
  uchar saved_front[ISAM_BLOCK_HEADER_LENGTH];
  uchar saved_back[ISAM_BLOCK_ROOM_AFTER];
  memcpy(saved_front, start, plan.header_length);
  memcpy(saved_back, tail, behind);
  isam_dyn_block_encode(start, plan, next);
  memset(tail, 0, tail_length);
  if (plan.cut_length)
    isam_dyn_deleted_encode(tail + tail_length, plan.cut_length, state.delete_link);
  bool written = write_block(info, start, plan.block_length + behind - tail_length, pos);
  memcpy(start, saved_front, plan.header_length);
  memcpy(tail, saved_back, behind);
  if (!written) return 1;

  if (plan.cut_length) {
    state.delete_link = static_cast<uint32_t>(pos + plan.block_length);
    state.deleted++;
    state.empty_bytes += plan.cut_length;
    state.split++;
  }
  *record += plan.data_length;
  *rest -= plan.data_length;
  *flag = 8;
  return 0;
}

int write_dynamic_record(isam_info* info, uchar* record, uint64_t length) {
  const isam_share* share = info->share;
  if (row_too_long(share, length)) return 1;
  uint32_t flag = 0;
  uint64_t rest = length;
  while (rest > 0) {
    wz_off_t pos;
    uint64_t block_length;
    if (_nisam_find_writepos(info, rest, flag != 0, &pos, &block_length)) return 1;
    if (_nisam_write_part_record(info, pos, block_length, ISAM_NO_LINK, &record, &rest, &flag))
      return 1;
  }
  return 0;
}

int update_dynamic_record(isam_info* info, wz_off_t pos, uchar* record, uint64_t length) {
  isam_share* share = info->share;
  if (row_too_long(share, length)) return 1;
  uint32_t flag = 0;
  uint64_t rest = length;
  // The old chain's blocks are taken in turn while it lasts (old.pos is its
  // next block, ISAM_NO_POS once it ran out); then blocks are found anew.
  isam_dyn_chain old;
  isam_dyn_chain_start(&old, info, pos, dyn_chain_mode::kBlocks);
  while (rest > 0) {
    if (old.pos != ISAM_NO_POS) {
      if (!isam_dyn_chain_next(&old)) return 1;
      if (_nisam_write_part_record(info, old.block_pos, isam_dyn_chain_whole(&old),
                                   isam_pos_link(old.block.next_pos), &record, &rest, &flag))
        return 1;
    } else {
      wz_off_t block_pos;
      uint64_t block_length;
      if (_nisam_find_writepos(info, rest, true, &block_pos, &block_length) ||
          _nisam_write_part_record(info, block_pos, block_length, ISAM_NO_LINK, &record, &rest,
                                   &flag))
        return 1;
    }
  }
  // What is left of the old chain is freed.
  if (old.pos != ISAM_NO_POS) return delete_dynamic_record(info, old.pos, true);
  return 0;
}

int delete_dynamic_record(isam_info* info, wz_off_t pos, bool continuation) {
  isam_state& state = info->share->state;
  isam_dyn_chain chain;
  isam_dyn_chain_start(&chain, info, pos, dyn_chain_mode::kBlocks);
  chain.block.expect_continuation = continuation ? 1 : 0;
  for (;;) {
    if (!isam_dyn_chain_next(&chain)) return 1;
    const wz_off_t block_pos = chain.block_pos;
    const uint64_t whole = isam_dyn_chain_whole(&chain);
    // A deleted block's length is a u3 of at least 8.
    if (whole < ISAM_DELETED_BLOCK_HEADER || whole >= ISAM_MAX_DYN_BLOCK)
      return isam_fail(ISAM_E_DATA_CRASHED, 1);
    uchar head[ISAM_DELETED_BLOCK_HEADER];
    isam_dyn_deleted_encode(head, static_cast<uint32_t>(whole), state.delete_link);
    if (wz_pwrite(info->data_fd, head, sizeof head, block_pos, WZ_ALL_OR_ERROR) != 0) return 1;
    state.delete_link = static_cast<uint32_t>(block_pos);
    state.deleted++;
    state.empty_bytes += static_cast<uint32_t>(whole);
    if (chain.bits & ISAM_BLOCK_LAST) return 0;
    if (chain.pos == ISAM_NO_POS) return isam_fail(ISAM_E_DATA_CRASHED, 1);
  }
}
