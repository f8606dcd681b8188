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
// through the caller's state write.  A write or an update that fails
// part-way gives the blocks it took back (chain_placement below), and an
// update's caller puts back the row's first block that it rewrote in
// place, so the row reads as it was; only when those writes fail too, or
// when appends went through the record write cache, do the blocks written
// so far stay, which the checker finds.  A delete stands once the row's
// first block is freed (delete_dynamic_record below).
#include <algorithm>
#include <cstring>

#include "engine/dyn_block.h"
#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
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

namespace {

// The blocks one row change takes for a new chain, so that a change that
// fails part-way can give them back: the blocks taken from the delete
// chain get their deleted headers again, the file is cut back to its old
// end, and the counters are as they were.  The blocks' record lives on the
// stack for the usual few and grows on the heap for long chains of short
// blocks; a block is recorded before it is taken, so a record that cannot
// grow fails the change before that block is touched.
class chain_placement {
 public:
  explicit chain_placement(isam_info* info) : info_(info) {
    const isam_state& state = info->share->state;
    before_ = counters{state.delete_link, state.deleted, state.empty_bytes,
                       state.data_file_length, state.split};
  }
  ~chain_placement() {
    if (taken_ != inline_taken_) wz_no_flags_free(taken_);
  }
  chain_placement(const chain_placement&) = delete;
  chain_placement& operator=(const chain_placement&) = delete;

  // _nisam_find_writepos, recorded.  0 or -1 with wz_errno.
  int find(uint64_t rest, bool continuation, wz_off_t* pos, uint64_t* block_length) {
    if (count_ == room_ && !grow()) return -1;
    const isam_state& state = info_->share->state;
    const uint32_t file_length = state.data_file_length;
    if (_nisam_find_writepos(info_, rest, continuation, pos, block_length)) return -1;
    if (state.data_file_length == file_length)  // the chain's head, now unlinked
      taken_[count_++] = taken{*pos, static_cast<uint32_t>(*block_length), state.delete_link};
    return 0;
  }

  // Gives the blocks back after a failure, keeping wz_errno.  Appends that
  // went through the record write cache cannot be taken back: they stay.
  void give_back() {
    const int error = wz_errno;
    isam_state& state = info_->share->state;
    if (!(info_->opt_flag & ISAM_HANDLE_WRITE_CACHE) ||
        state.data_file_length == before_.data_file_length) {
      bool restored = true;
      for (size_t i = count_; restored && i-- > 0;) {
        uchar head[ISAM_DELETED_BLOCK_HEADER];
        isam_dyn_deleted_encode(head, taken_[i].whole, taken_[i].next);
        info_->record_cache.seek_pending = 1;
        restored =
            wz_pwrite(info_->data_fd, head, sizeof head, taken_[i].pos, WZ_ALL_OR_ERROR) == 0;
      }
      if (restored && (state.data_file_length == before_.data_file_length ||
                       wz_chsize(info_->data_fd, before_.data_file_length, 0, 0) == 0)) {
        state.delete_link = before_.delete_link;
        state.deleted = before_.deleted;
        state.empty_bytes = before_.empty_bytes;
        state.data_file_length = before_.data_file_length;
        state.split = before_.split;
      }
    }
    wz_errno = error;
  }

 private:
  struct taken {
    wz_off_t pos;
    uint32_t whole;  // its length as a deleted block
    uint32_t next;   // its link in the delete chain
  };
  bool grow() {
    auto* bigger = static_cast<taken*>(wz_malloc(2 * room_ * sizeof(taken), 0));
    if (!bigger) return isam_fail(ISAM_E_OUT_OF_MEMORY, false);
    memcpy(bigger, taken_, count_ * sizeof(taken));
    if (taken_ != inline_taken_) wz_no_flags_free(taken_);
    taken_ = bigger;
    room_ *= 2;
    return true;
  }

  // The state's counters of the data file.
  struct counters {
    uint32_t delete_link, deleted, empty_bytes, data_file_length, split;
  };

  static constexpr size_t kInline = 8;
  isam_info* info_;
  counters before_;
  taken inline_taken_[kInline];
  taken* taken_ = inline_taken_;
  size_t count_ = 0;
  size_t room_ = kInline;
};

// Writes the rest of a row (from *record, `rest` bytes; flag 0 for a first
// block, 8 for continuations) into blocks found anew.  *first_pos is the
// first block's position.  0, or 1 with wz_errno.
int write_new_blocks(isam_info* info, chain_placement* placement, uchar* record, uint64_t rest,
                     uint32_t flag, wz_off_t* first_pos) {
  *first_pos = ISAM_NO_POS;
  while (rest > 0) {
    wz_off_t pos;
    uint64_t block_length;
    if (placement->find(rest, flag != 0, &pos, &block_length)) return 1;
    if (*first_pos == ISAM_NO_POS) *first_pos = pos;
    if (_nisam_write_part_record(info, pos, block_length, ISAM_NO_LINK, &record, &rest, &flag))
      return 1;
  }
  return 0;
}

}  // namespace

// A new row's blocks are given back when any of them cannot be written, so
// that a failed write leaves the data file as it was.
int write_dynamic_record(isam_info* info, uchar* record, uint64_t length) {
  if (row_too_long(info->share, length)) return 1;
  chain_placement placement(info);
  wz_off_t first_pos;
  if (write_new_blocks(info, &placement, record, length, 0, &first_pos) == 0) return 0;
  placement.give_back();
  return 1;
}

// The row's first block stays where it is (its keys name it).  A row that
// fits there is written over it in one write.  A longer row's rest goes to
// blocks found anew, and the first block, which links to them, is written
// last: until then the old row is whole, and a failure gives the new
// blocks back.  A failed write of the first block may have written part of
// it: the block as it was goes to the caller, who can pack the old row to
// put it back.  The old row's later blocks are freed once the new row
// stands; a failure there leaves blocks that continue no row, which the
// checker reports, and the update stands.
int update_dynamic_record(isam_info* info, wz_off_t pos, uchar* record, uint64_t length,
                          isam_dyn_first_block* rewritten) {
  isam_share* share = info->share;
  rewritten->pos = ISAM_NO_POS;
  if (row_too_long(share, length)) return 1;
  isam_dyn_chain old;
  isam_dyn_chain_start(&old, info, pos, dyn_chain_mode::kBlocks);
  if (!isam_dyn_chain_next(&old)) return 1;
  const uint64_t whole = isam_dyn_chain_whole(&old);
  const wz_off_t old_rest = old.pos;  // the old row's later blocks, ISAM_NO_POS when none

  dyn_block_plan plan;
  if (!isam_dyn_block_plan(whole, length, false, &plan)) return isam_fail(ISAM_E_DATA_CRASHED, 1);
  chain_placement placement(info);
  uint32_t next = ISAM_NO_LINK;
  if (plan.linked) {
    wz_off_t rest_pos;
    if (write_new_blocks(info, &placement, record + plan.data_length, length - plan.data_length,
                         8, &rest_pos)) {
      placement.give_back();
      return 1;
    }
    next = isam_pos_link(rest_pos);
  }
  uint32_t flag = 0;
  uint64_t rest = length;
  if (_nisam_write_part_record(info, pos, whole, next, &record, &rest, &flag)) {
    rewritten->pos = pos;
    memcpy(rewritten->header, old.block.header, sizeof rewritten->header);
    rewritten->header_length = static_cast<uint32_t>(old.block.data_pos - pos);
    rewritten->row_length = old.block.row_length;
    rewritten->data_length = old.block.data_length;
    rewritten->written = plan.block_length + (plan.cut_length ? ISAM_DELETED_BLOCK_HEADER : 0);
    placement.give_back();
    return 1;
  }
  if (old_rest != ISAM_NO_POS) delete_dynamic_record(info, old_rest, true);
  return 0;
}

bool isam_dyn_block_put_back(isam_info* info, const isam_dyn_first_block& old, uchar* row,
                             uint64_t length) {
  if (length != old.row_length || old.data_length > length ||
      old.header_length > ISAM_BLOCK_ROOM_BEFORE)
    return false;
  const uint32_t image = old.header_length + old.data_length;
  const uint32_t zeros =
      old.written > image ? std::min<uint32_t>(old.written - image, ISAM_BLOCK_ROOM_AFTER) : 0;
  uchar* start = row - old.header_length;
  memcpy(start, old.header, old.header_length);
  memset(row + old.data_length, 0, zeros);
  info->record_cache.seek_pending = 1;
  return wz_pwrite(info->data_fd, start, image + zeros, old.pos, WZ_ALL_OR_ERROR) == 0;
}

// Once a row's first block is freed the row is gone: a failure freeing its
// later blocks leaves blocks that continue no row, which the checker
// reports, and the delete stands.
int delete_dynamic_record(isam_info* info, wz_off_t pos, bool continuation) {
  isam_state& state = info->share->state;
  isam_dyn_chain chain;
  isam_dyn_chain_start(&chain, info, pos, dyn_chain_mode::kBlocks);
  chain.block.expect_continuation = continuation ? 1 : 0;
  int failure = 1;  // 0 once the row's first block is freed
  for (;;) {
    if (!isam_dyn_chain_next(&chain)) return failure;
    const wz_off_t block_pos = chain.block_pos;
    const uint64_t whole = isam_dyn_chain_whole(&chain);
    // A deleted block's length is a u3 of at least 8.
    if (whole < ISAM_DELETED_BLOCK_HEADER || whole >= ISAM_MAX_DYN_BLOCK)
      return isam_fail(ISAM_E_DATA_CRASHED, failure);
    uchar head[ISAM_DELETED_BLOCK_HEADER];
    isam_dyn_deleted_encode(head, static_cast<uint32_t>(whole), state.delete_link);
    if (wz_pwrite(info->data_fd, head, sizeof head, block_pos, WZ_ALL_OR_ERROR) != 0)
      return failure;
    state.delete_link = static_cast<uint32_t>(block_pos);
    state.deleted++;
    state.empty_bytes += static_cast<uint32_t>(whole);
    if (!continuation) failure = 0;
    if (chain.bits & ISAM_BLOCK_LAST) return 0;
    if (chain.pos == ISAM_NO_POS) return isam_fail(ISAM_E_DATA_CRASHED, failure);
  }
}
