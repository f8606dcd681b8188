// The key cache's requests: a page's block found or made, read in, and the
// walk of a range block by block that read, insert and write share
// (interface and invariants in runtime/wz_keycache.h, records and chains
// in runtime/keycache_chains.h).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/keycache_chains.h"

using namespace key_cache_chains;

namespace {

// What finding a block gives a request.
enum class page_state {
  present,     // the page is in the block (or the block is in error)
  to_be_read,  // the block is new for the page: this request fills it
  to_file,     // a write while resizing: no block, the caller writes the file
  failed,      // no block could be freed for the page (wz_errno says why)
};

constexpr uint64_t kPositionLimit = uint64_t{1} << 32;

// ---- Finding a page's block ----------------------------------------------------

// A victim's write-back failed: the block stays changed on its old page
// and the page that wanted it gets none.
void abandon_switch(key_cache* kc, key_cache_block* block, key_cache_hash_link* link) {
  block->status &= ~kBlockInSwitch;
  link->block = nullptr;
  if (block->status & kBlockInFlush) {
    // A flush parked it on its private list: back to the changed list,
    // where that flush looks for it again.
    block->status &= ~kBlockInFlush;
    link_to_list(changed_list(kc, block->hash_link->file), block);
  }
  release_queue(&block->save_waiters);
  release_queue(&block->read_waiters);  // requests for the new page start again
  drop_link_request(kc, link);
  unreg_request(kc, block, true);
}

// Gives a page a block that holds none: a freed one, or one never used.
key_cache_block* take_unused_block(key_cache* kc, key_cache_hash_link* link, int file, uint32_t hits) {
  key_cache_block* block;
  if (kc->free_blocks) {
    block = kc->free_blocks;
    kc->free_blocks = block->lru_next;
    block->lru_next = nullptr;
  } else {
    block = &kc->blocks[kc->blocks_used];
    block->buffer = kc->buffers + size_t{kc->blocks_used} * kc->block_size;
    kc->blocks_used++;
  }
  kc->blocks_unused--;
  block->length = 0;
  block->status = 0;
  block->requests = 1;
  block->offset = kc->block_size;
  block->temperature = kBlockCold;
  block->last_hit = 0;
  block->hits_left = hits;
  link_to_list(clean_list(kc, file), block);
  block->hash_link = link;
  link->block = block;
  kc->reads++;
  return block;
}

// Gives a page the victim, the successor of the ring's end: its changed
// range goes to its old page first (the mutex is released meanwhile).
// Null when that write failed.  Blocks in the ring always hold a page and
// never switch, since a switching block is held by a request.
key_cache_block* take_victim(key_cache* kc, key_cache_hash_link* link, int file, uint32_t hits) {
  key_cache_block* block = ring_end(kc)->lru_next;
  block->hits_left = hits;
  block->last_hit = 0;
  register_request(kc, block);
  link->block = block;
  kc->reads++;
  block->status |= kBlockInSwitch;
  key_cache_hash_link* old = block->hash_link;
  if (block->status & kBlockChanged) {
    int old_file = old->file;
    wz_off_t at = wz_off_t{old->position} + block->offset;
    const uchar* data = block->buffer + block->offset;
    size_t length = block->length - block->offset;
    pthread_mutex_unlock(&kc->lock);
    size_t rc = wz_pwrite(old_file, data, length, at, kWriteFlags);
    pthread_mutex_lock(&kc->lock);
    kc->writes++;
    if (rc) {
      abandon_switch(kc, block, link);
      return nullptr;
    }
  }
  block->status |= kBlockReassigned;
  wait_for_readers(kc, block, old);
  release_hash_link(kc, old);
  release_queue(&block->save_waiters);
  if (block->status & kBlockChanged) uncount_changed(kc);
  link_to_list(clean_list(kc, file), block);
  block->status = 0;
  block->length = 0;
  block->offset = kc->block_size;
  block->hash_link = link;
  return block;
}

// Returns the block for a block-aligned page with a request registered on
// it, or null (see page_state).  May release the mutex while it waits or
// writes out a victim.
key_cache_block* find_key_block(key_cache* kc, int file, uint32_t position, uint32_t hits,
                                bool write, page_state* state) {
  key_cache_hash_link* link = get_hash_link(kc, file, position);
  for (;;) {
    key_cache_block* block = link->block;
    if (block) {
      bool ours = block->hash_link == link;
      if (ours && (block->status & kBlockReassigned)) {
        // The page is leaving the cache: start again once it is gone.
        drop_link_request(kc, link);
        wait_on_queue(&block->save_waiters, &kc->lock);
        link = get_hash_link(kc, file, position);
        continue;
      }
      if (!ours || !(block->status & (kBlockRead | kBlockError))) {
        // Tied to this page, but still switching to it or being filled.
        wait_on_queue(&block->read_waiters, &kc->lock);
        continue;
      }
      if (write && (block->status & (kBlockInSwitch | kBlockInFlush))) {
        // Reads may use a block while it is written out; writes wait.
        drop_link_request(kc, link);
        wait_on_queue(&block->save_waiters, &kc->lock);
        link = get_hash_link(kc, file, position);
        continue;
      }
      if (write && kc->resizing && !(block->status & kBlockChanged)) {
        // While resizing, a write drops the page's clean block and goes to
        // the file.  Changed blocks take the write: the resize writes them out.
        drop_link_request(kc, link);
        free_block(kc, block, false, true);
        if (block->hash_link == link) {  // a request wrote into it meanwhile: it stays
          link = get_hash_link(kc, file, position);
          continue;
        }
        *state = page_state::to_file;
        return nullptr;
      }
      register_request(kc, block);
      *state = page_state::present;
      return block;
    }

    if (write && kc->resizing) {
      drop_link_request(kc, link);
      *state = page_state::to_file;
      return nullptr;
    }
    if (kc->blocks_unused) {
      *state = page_state::to_be_read;
      return take_unused_block(kc, link, file, hits);
    }
    if (!ring_end(kc)) {
      // Every block is held by a request.
      wz_thread_var* thread = _wz_thread_var();
      thread->opt_info = link;
      wait_on_queue(&kc->block_waiters, &kc->lock);
      thread->opt_info = nullptr;
      continue;
    }
    block = take_victim(kc, link, file, hits);
    *state = block ? page_state::to_be_read : page_state::failed;
    return block;
  }
}

// Fills a new block from its page: read_length bytes, at least
// min_length of them.  Wakes the requests waiting for the page.
void read_block(key_cache* kc, key_cache_block* block, size_t read_length, size_t min_length) {
  int file = block->hash_link->file;
  wz_off_t position = block->hash_link->position;
  pthread_mutex_unlock(&kc->lock);
  size_t got = wz_pread(file, block->buffer, read_length, position, 0);
  pthread_mutex_lock(&kc->lock);
  bool failed = got == WZ_IO_ERROR;
  if (failed) got = 0;
  // Bytes of an earlier page must never reach the file through this one.
  if (got < read_length) memset(block->buffer + got, 0, kc->block_size - got);
  if (failed || got < min_length) {
    if (!failed && wz_errno == 0) wz_errno = -1;  // the file ends inside the range
    block->status |= kBlockError;
  } else {
    block->status |= kBlockRead;  // a release may have marked it leaving meanwhile
    block->length = static_cast<uint32_t>(got);
  }
  release_queue(&block->read_waiters);
}

// ---- Walking a range ---------------------------------------------------------------

// A request's range on its way through the cache.
struct key_range {
  int file;
  int level;
  wz_off_t position;  // of the bytes still to go
  size_t length;      // bytes still to go
  size_t done = 0;    // bytes handled so far: the offset into the caller's buffer
};

// One block's share of a range, with the block found for it.
struct block_request {
  uint32_t offset;  // where the share starts inside the block
  size_t part;      // bytes of the share
  page_state state;
  key_cache_block* block;  // with a request registered; null: see state
};

block_request start_request(key_cache* kc, const key_range& range, bool write) {
  block_request r;
  r.offset = static_cast<uint32_t>(range.position) & (kc->block_size - 1);
  r.part = std::min<size_t>(range.length, kc->block_size - r.offset);
  kc->users++;
  if (write)
    kc->write_requests++;
  else
    kc->read_requests++;
  r.block = find_key_block(kc, range.file, static_cast<uint32_t>(range.position) - r.offset,
                           static_cast<uint32_t>(std::max(range.level, 0)), write, &r.state);
  return r;
}

// Ends a request on a page and its block.
void end_request(key_cache* kc, key_cache_block* block) {
  drop_link_request(kc, block->hash_link);
  unreg_request(kc, block, true);
  dec_users(kc);
}

// Refuses a range that ends past 4 GiB (or starts before 0).
bool refused(wz_off_t position, size_t length) {
  if (position >= 0 && static_cast<uint64_t>(position) <= kPositionLimit &&
      length <= kPositionLimit - static_cast<uint64_t>(position))
    return false;
  wz_errno = EFBIG;
  return true;
}

// The statistics that count a request the file serves instead of the
// cache (null: not counted).
struct file_counters {
  uint32_t key_cache::*requests;
  uint32_t key_cache::*transfers;
};

enum class step { next, stop };

// Walks a range through the cache one block's share at a time, under the
// mutex.  visit(request) gets each share with its block found or not (see
// page_state), ends the request it was given (end_request, or dec_users
// without a block), and returns step::stop to end the walk; it may release
// the mutex around disk I/O.  The walk also ends when the cache is not set
// up or not usable (any more): the rest of the range then belongs to the
// file, and `counters` count it.  Returns true when visit stopped the walk;
// otherwise range.length bytes are left for the file.
template <typename Visit>
bool walk_range(key_cache* kc, key_range& range, bool write, file_counters counters, Visit visit) {
  if (!kc->set_up) {
    if (counters.requests) count_unlocked(kc->*counters.requests);
    if (counters.transfers) count_unlocked(kc->*counters.transfers);
    return false;
  }
  wz_mutex_guard lock(&kc->lock);
  while (range.length && kc->usable) {
    block_request r = start_request(kc, range, write);
    if (visit(r) == step::stop) return true;
    range.position += static_cast<wz_off_t>(r.part);
    range.length -= r.part;
    range.done += r.part;
  }
  if (range.length) {
    if (counters.requests) (kc->*counters.requests)++;
    if (counters.transfers) (kc->*counters.transfers)++;
  }
  return false;
}

// ---- Reads and inserts -------------------------------------------------------------

// One share of a read: the block's bytes copied to `to`, under the mutex
// (a concurrent write into the block copies under it too).
// Brings a read's share into its block (the block found for it must not be
// null).  False when the block is in error.
bool fill_share(key_cache* kc, const block_request& r) {
  key_cache_block* block = r.block;
  if (!(block->status & kBlockError)) {
    if (r.state == page_state::to_be_read) {
      read_block(kc, block, kc->block_size, r.offset + r.part);
    } else if (block->length < r.offset + r.part) {
      wz_errno = -1;
      block->status |= kBlockError;
    }
  }
  return !(block->status & kBlockError);
}

step read_share(key_cache* kc, const block_request& r, uchar* to) {
  key_cache_block* block = r.block;
  if (!block) {
    dec_users(kc);
    return step::stop;
  }
  bool failed = !fill_share(kc, r);
  if (!failed) memcpy(to, block->buffer + r.offset, r.part);
  end_request(kc, block);
  return failed ? step::stop : step::next;
}

// One share of an insert: a page not yet cached is filled from `data` as if
// it had been read.  The bytes before the share come from the file, so that
// the whole valid range is file data; the bytes after it are not valid.
step insert_share(key_cache* kc, const block_request& r, const uchar* data) {
  key_cache_block* block = r.block;
  if (!block) {
    dec_users(kc);
    return step::stop;
  }
  if (r.state == page_state::to_be_read) {
    if (r.offset) read_block(kc, block, r.offset, r.offset);
    if (!(block->status & kBlockError)) {
      memcpy(block->buffer + r.offset, data, r.part);
      memset(block->buffer + r.offset + r.part, 0, kc->block_size - r.offset - r.part);
      block->status |= kBlockRead;
      block->length = static_cast<uint32_t>(r.offset + r.part);
    }
    release_queue(&block->read_waiters);
  }
  bool failed = block->status & kBlockError;
  end_request(kc, block);
  return failed ? step::stop : step::next;
}

// ---- Writes ------------------------------------------------------------------------

// Writes a share through to the file while the request holds the block,
// marked in flush: no write-back of older bytes of the block (by a flush
// or as a victim) can reach the file after these.  False when the file
// refused them.
bool write_through(key_cache* kc, key_cache_block* block, int file, wz_off_t position,
                   const uchar* data, size_t length) {
  block->status |= kBlockInFlush;
  kc->writes++;
  pthread_mutex_unlock(&kc->lock);
  bool written = wz_pwrite(file, data, length, position, kWriteFlags) == 0;
  pthread_mutex_lock(&kc->lock);
  block->status &= ~kBlockInFlush;
  // A flush may have set the changed block aside meanwhile: back to the
  // changed list, where it looks again.
  if (block->status & kBlockChanged) link_to_list(changed_list(kc, file), block);
  release_queue(&block->save_waiters);
  return written;
}

// Copies a share into its block.  Written through, a share of the whole
// block makes it clean; delayed, the block turns changed.
void merge_into_block(key_cache* kc, key_cache_block* block, int file, uint32_t offset,
                      const uchar* data, size_t part, bool delayed) {
  if (!delayed) {
    if ((block->status & kBlockChanged) && offset == 0 && part == kc->block_size) {
      link_to_list(clean_list(kc, file), block);
      block->status &= ~kBlockChanged;
      uncount_changed(kc);
    }
  } else if (!(block->status & kBlockChanged)) {
    link_to_list(changed_list(kc, file), block);
    block->status |= kBlockChanged;
    kc->blocks_changed++;
    kc->dirty_total++;
  }
  block->offset = std::min(block->offset, offset);
  block->length = std::max(block->length, static_cast<uint32_t>(offset + part));
  memcpy(block->buffer + offset, data, part);
  block->status |= kBlockRead;
}

// One share of a write.  *error turns 1 when the block was in error but
// the bytes reached the file.
step write_share(key_cache* kc, const block_request& r, const key_range& range, const uchar* data,
                 bool delay, int* error) {
  key_cache_block* block = r.block;
  const int file = range.file;
  if (!block) {
    dec_users(kc);
    if (r.state == page_state::failed) return step::stop;
    // Resizing: this share goes to the file only.
    kc->writes++;
    pthread_mutex_unlock(&kc->lock);
    size_t rc = wz_pwrite(file, data, r.part, range.position, kWriteFlags);
    pthread_mutex_lock(&kc->lock);
    return rc ? step::stop : step::next;
  }
  bool whole = r.offset == 0 && r.part == kc->block_size;
  if (r.state == page_state::to_be_read && !whole && !(block->status & kBlockError)) {
    if (r.offset + r.part < kc->block_size)
      read_block(kc, block, kc->block_size, r.offset);
    else
      read_block(kc, block, r.offset, r.offset);
  }
  bool cache_error = block->status & kBlockError;
  // A resize that has written out the changed blocks drops every block
  // once the requests in progress are over: a request that got its block
  // before (or waited for one) writes through instead of leaving a change
  // behind.
  bool delayed = delay && ((block->status & kBlockChanged) || (kc->usable && !kc->resizing));
  bool file_error = !delayed && !write_through(kc, block, file, range.position, data, r.part);
  // A block in error takes nothing: no byte that was not copied may ever
  // count as changed.
  if (!cache_error && !file_error) merge_into_block(kc, block, file, r.offset, data, r.part, delayed);
  if (r.state == page_state::to_be_read) release_queue(&block->read_waiters);
  if (file_error && !(block->status & kBlockChanged)) {
    // The file refused: a page without other changes leaves the cache, so
    // that what the cache serves is what the file holds.
    drop_link_request(kc, block->hash_link);
    free_block(kc, block, true);
    dec_users(kc);
  } else {
    end_request(kc, block);
  }
  if (file_error || (cache_error && delay)) return step::stop;
  // Written through, the rest of the range still reaches the file, through
  // the blocks: one of them may hold older delayed changes.
  if (cache_error) *error = 1;
  return step::next;
}

}  // namespace

// ---- Interface -------------------------------------------------------------------

uchar* key_cache_read(key_cache* kc, int file, wz_off_t position, int level, uchar* buffer,
                      size_t length, uint32_t /*block_length*/, int /*return_buffer*/) {
  if (refused(position, length)) return nullptr;
  key_range range{file, level, position, length};
  bool stopped = walk_range(kc, range, false, {&key_cache::read_requests, &key_cache::reads},
                            [&](const block_request& r) { return read_share(kc, r, buffer + range.done); });
  if (stopped) return nullptr;
  if (range.length &&
      wz_pread(file, buffer + range.done, range.length, range.position, WZ_ALL_OR_ERROR))
    return nullptr;
  return buffer;
}

const uchar* key_cache_lend(key_cache* kc, int file, wz_off_t position, int level, uchar* buffer,
                           size_t length, key_cache_loan* loan) {
  loan->cache = kc;
  loan->block = nullptr;
  if (kc->set_up && length && !refused(position, length)) {
    wz_mutex_guard lock(&kc->lock);
    const uint32_t offset = static_cast<uint32_t>(position) & (kc->block_size - 1);
    if (kc->usable && offset + length <= kc->block_size) {
      key_range range{file, level, position, length};
      block_request r = start_request(kc, range, false);
      if (!r.block) {
        dec_users(kc);
        return nullptr;
      }
      if (!fill_share(kc, r)) {
        end_request(kc, r.block);
        return nullptr;
      }
      // The request stays registered on the block and its page until the
      // loan ends: neither can be given to another page meanwhile.
      loan->block = r.block;
      return r.block->buffer + r.offset;
    }
  }
  return key_cache_read(kc, file, position, level, buffer, length, 0, 0);
}

void key_cache_end_loan(key_cache_loan* loan) {
  if (!loan->block) return;
  wz_mutex_guard lock(&loan->cache->lock);
  end_request(loan->cache, loan->block);
  loan->block = nullptr;
}

int key_cache_insert(key_cache* kc, int file, wz_off_t position, int level, const uchar* data,
                     size_t length) {
  if (refused(position, length)) return 1;
  key_range range{file, level, position, length};
  // Not usable (any more): the rest is simply not cached.
  bool stopped = walk_range(kc, range, false, {},
                            [&](const block_request& r) { return insert_share(kc, r, data + range.done); });
  return stopped ? 1 : 0;
}

int key_cache_write(key_cache* kc, int file, wz_off_t position, int level, const uchar* data,
                    size_t length, uint32_t /*block_length*/, int delay) {
  if (refused(position, length)) return 1;
  int error = 0;
  key_range range{file, level, position, length};
  file_counters counters{delay ? &key_cache::write_requests : nullptr, &key_cache::writes};
  bool stopped = walk_range(kc, range, true, counters, [&](const block_request& r) {
    return write_share(kc, r, range, data + range.done, delay, &error);
  });
  if (stopped) return 1;
  if (range.length && wz_pwrite(file, data + range.done, range.length, range.position, kWriteFlags))
    return 1;
  return error;
}
