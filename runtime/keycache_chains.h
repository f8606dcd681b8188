// Internal to the key cache: the block and hash-link records and the chains
// that link them (rings of waiting threads, the ring of released blocks,
// the lists of changed and clean blocks, the hash buckets), shared by its
// source files.  Everything here runs under the cache's mutex.  Helpers of
// the read and write hit paths are inline; waiting and freeing live in
// runtime/keycache_chains.cc.
//
// Ring of released blocks, followed forward from the next victim:
//
//   oldest warm ... lru_last (newest warm), oldest hot ... hot_last (newest hot)
//
// and back to the victim.  The ring's end is hot_last, or lru_last when no
// hot block is in the ring; the victim is the end's successor.  A released
// block goes in as the newest of its temperature; a block is demoted from
// the hot part when it has not been used for age_threshold request ends and
// then becomes the next victim.  With the default limits no block turns hot
// and the ring is a plain least-recently-used order.
//
// Every request holds one count on its page's hash link while it uses the
// page, and registers on the block in the same lock hold in which it drops
// the link count again.  So once a link's count is 0 (seen under the lock),
// no request holds its block: that is what freeing and reassigning wait for.
//
// Status bits announce every change that must not race with the windows in
// which the mutex is released (disk I/O and the flush's sort):
//   switching   the block's changed range is being written to its old page;
//               reads of the old page may still use it, writes wait;
//   reassigned  the block is leaving its page (victim or freed); every
//               request for the page waits and starts again;
//   in flush    a flush is writing the block; writes wait, reads go on.
// A flush whose write of a block fails leaves the block changed, marked
// write failed: the flush passes it by from then on, and the next flush
// of its file tries it again.
//
// Built by: runtime/keycache.cc, runtime/keycache_chains.cc,
// runtime/keycache_flush.cc, runtime/keycache_setup.cc.  Tested by:
// tests/runtime/keycache_test.cc, tests/runtime/keycache_threads_test.cc.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "runtime/wz_file.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"

struct key_cache_hash_link {
  key_cache_hash_link* next;   // bucket chain
  key_cache_hash_link** prev;  // address of the predecessor's `next`, or of the bucket head
  key_cache_block* block;      // block holding the page, or null
  int32_t file;
  uint32_t position;  // block-aligned
  uint32_t requests;  // requests using the page
};

// The fields a hit reads or changes come first and lie within 64 bytes of
// the record's start (registering, ending and the ring links of the block
// itself): a hit then touches at most two lines of its record, where
// records of 104 bytes in any order of fields would span three for half
// of the blocks.  The fields of waiting, flushing and the lists follow.
struct key_cache_block {
  key_cache_block* lru_next;    // ring link (must stay the first member: see ring_prev);
                                // also chains free_blocks
  key_cache_block** lru_prev;   // address of the predecessor's lru_next; null out of the ring
  key_cache_hash_link* hash_link;    // the page held, or null
  uchar* buffer;
  uint64_t last_hit;             // clock at the end of the last request
  uint32_t requests;             // requests holding the block
  uint32_t length;               // end of the valid range
  uint32_t status;
  uint32_t hits_left;  // request ends still needed before the block may turn hot
  uint8_t temperature;
  uint32_t offset;               // start of the valid range (block_size when empty)
  key_cache_block* list_next;   // changed, clean or a flush's private list
  key_cache_block** list_prev;  // null when on no list
  key_cache_wait_queue read_waiters;  // wait until the page has been read in
  key_cache_wait_queue save_waiters;  // wait until a switch or a flush of the block ends
  // A thread waiting until the page's requests are 0; set only while the
  // block is marked reassigned, so that a request's end looks here only then.
  pthread_cond_t* readers_gone;
};

namespace key_cache_chains {

// The records stay small so that the per-block allowance of the first
// estimate keeps its meaning on 64-bit: 10000 bytes of 1024-byte blocks
// must still give 8 blocks.
static_assert(std::is_standard_layout_v<key_cache_block>);
static_assert(offsetof(key_cache_block, lru_next) == 0);
static_assert(sizeof(key_cache_block) <= 104 && sizeof(key_cache_block) % 8 == 0);
static_assert(sizeof(key_cache_hash_link) <= 40);
static_assert(offsetof(key_cache_block, temperature) < 64);
static_assert(std::is_trivially_copyable_v<key_cache_block> &&
              std::is_trivially_copyable_v<key_cache_hash_link>);

// Status bits of a block.
inline constexpr uint32_t kBlockError = 1;
inline constexpr uint32_t kBlockRead = 2;
inline constexpr uint32_t kBlockInSwitch = 4;
inline constexpr uint32_t kBlockReassigned = 8;
inline constexpr uint32_t kBlockInFlush = 16;
inline constexpr uint32_t kBlockChanged = 32;
inline constexpr uint32_t kBlockWriteFailed = 64;

// Temperatures of a block.
inline constexpr uint8_t kBlockCold = 0;
inline constexpr uint8_t kBlockWarm = 1;
inline constexpr uint8_t kBlockHot = 2;

// Every write of the cache to a file: whole or an error, waiting while the
// disk is full.
inline constexpr wz_flags kWriteFlags = WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL;

// The statistics of a set-up cache change under its mutex; a cache that is
// not set up has no mutex, and its requests count with atomic additions.
inline void count_unlocked(uint32_t& counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

inline void uncount_changed(key_cache* kc) {
  kc->blocks_changed--;
  if (kc->dirty_total) kc->dirty_total--;  // the statistic may have been reset meanwhile
}

// ---- Rings of waiting threads ----------------------------------------------

inline void link_into_queue(key_cache_wait_queue* queue, wz_thread_var* thread) {
  wz_thread_var* last = queue->last_thread;
  if (!last) {
    thread->next = thread;
    thread->prev = &thread->next;
  } else {
    thread->next = last->next;
    thread->prev = &last->next;
    last->next->prev = &thread->next;
    last->next = thread;
  }
  queue->last_thread = thread;
}

// Puts the thread first in the ring.
void link_first_into_queue(key_cache_wait_queue* queue, wz_thread_var* thread);
void unlink_from_queue(key_cache_wait_queue* queue, wz_thread_var* thread);

inline wz_thread_var* first_in_queue(const key_cache_wait_queue* queue) {
  return queue->last_thread ? queue->last_thread->next : nullptr;
}

// Sleeps until a waker has taken this thread out of the ring.
void wait_on_queue(key_cache_wait_queue* queue, pthread_mutex_t* mutex);

// Wakes every thread of the ring and empties it.
void wake_all(key_cache_wait_queue* queue);
inline void release_queue(key_cache_wait_queue* queue) {
  if (queue->last_thread) wake_all(queue);
}

// ---- The ring of released blocks -------------------------------------------

inline key_cache_block* ring_prev(key_cache_block* block) {
  return reinterpret_cast<key_cache_block*>(block->lru_prev);
}

inline key_cache_block* ring_end(const key_cache* kc) {
  return kc->hot_last ? kc->hot_last : kc->lru_last;
}

inline void ring_insert(key_cache_block* after, key_cache_block* block) {
  if (!after) {
    block->lru_next = block;
    block->lru_prev = &block->lru_next;
    return;
  }
  block->lru_next = after->lru_next;
  block->lru_prev = &after->lru_next;
  after->lru_next->lru_prev = &block->lru_next;
  after->lru_next = block;
}

inline void make_warm(key_cache* kc, key_cache_block* block) {
  if (block->temperature != kBlockWarm) {
    block->temperature = kBlockWarm;
    kc->warm_blocks++;
  }
}

inline void unlink_block(key_cache* kc, key_cache_block* block) {
  if (block->lru_next == block) {
    kc->lru_last = kc->hot_last = nullptr;
  } else {
    key_cache_block* pred = ring_prev(block);
    block->lru_next->lru_prev = block->lru_prev;
    *block->lru_prev = block->lru_next;
    // A mark moves to the predecessor when that one is of the mark's kind;
    // otherwise the block was the only one of its kind.
    if (kc->lru_last == block) kc->lru_last = pred->temperature != kBlockHot ? pred : nullptr;
    if (kc->hot_last == block) kc->hot_last = pred->temperature == kBlockHot ? pred : nullptr;
  }
  block->lru_next = nullptr;
  block->lru_prev = nullptr;
}

// Links a released block in as the newest of its temperature.
inline void link_block(key_cache* kc, key_cache_block* block) {
  if (block->temperature == kBlockHot) {
    ring_insert(ring_end(kc), block);
    kc->hot_last = block;
    return;
  }
  make_warm(kc, block);
  // Without warm blocks the newest warm block goes right after the end.
  ring_insert(kc->lru_last ? kc->lru_last : kc->hot_last, block);
  kc->lru_last = block;
}

// Links a block in as the next victim (warm, the oldest of all).
inline void link_as_next_victim(key_cache* kc, key_cache_block* block) {
  make_warm(kc, block);
  ring_insert(ring_end(kc), block);
  if (!kc->lru_last) kc->lru_last = block;
}

// Demotes the oldest hot block when it has not been used for age_threshold
// request ends.
inline void age_hot_blocks(key_cache* kc) {
  if (!kc->hot_last) return;
  key_cache_block* oldest = (kc->lru_last ? kc->lru_last : kc->hot_last)->lru_next;
  if (kc->clock - oldest->last_hit <= kc->age_threshold) return;
  unlink_block(kc, oldest);
  link_as_next_victim(kc, oldest);
}

// A released block may serve threads that wait for one: wakes those that
// wait for the same page as the first waiter; they start again and take
// the victim like any request.
void wake_same_page_block_waiters(key_cache* kc);
inline void wake_block_waiters(key_cache* kc) {
  if (kc->block_waiters.last_thread) wake_same_page_block_waiters(kc);
}

inline void register_request(key_cache* kc, key_cache_block* block) {
  if (block->requests++ == 0 && block->lru_prev) unlink_block(kc, block);
}

// Ends one request on a block.  at_end is false only when the block is
// being freed.
inline void unreg_request(key_cache* kc, key_cache_block* block, bool at_end) {
  assert(block->requests > 0);
  if (--block->requests) return;
  if (block->hits_left) block->hits_left--;
  if (at_end && block->hits_left == 0 && block->temperature != kBlockHot &&
      kc->warm_blocks > kc->min_warm) {
    if (block->temperature == kBlockWarm) kc->warm_blocks--;
    block->temperature = kBlockHot;
  }
  // A block that is leaving its page stays out of the ring: whoever set
  // the bit frees or reassigns it.
  if (!(block->status & kBlockReassigned)) {
    if (at_end)
      link_block(kc, block);
    else
      link_as_next_victim(kc, block);
    wake_block_waiters(kc);
  }
  block->last_hit = kc->clock++;
  age_hot_blocks(kc);
}

// ---- Lists of changed and clean blocks -------------------------------------

inline void unlink_from_list(key_cache_block* block) {
  if (!block->list_prev) return;
  if (block->list_next) block->list_next->list_prev = block->list_prev;
  *block->list_prev = block->list_next;
  block->list_next = nullptr;
  block->list_prev = nullptr;
}

inline void link_to_list(key_cache_block** head, key_cache_block* block) {
  unlink_from_list(block);
  block->list_next = *head;
  block->list_prev = head;
  if (*head) (*head)->list_prev = &block->list_next;
  *head = block;
}

inline key_cache_block** changed_list(key_cache* kc, int file) {
  return &kc->changed_lists[static_cast<uint32_t>(file) & (KEY_CACHE_LISTS - 1)];
}

inline key_cache_block** clean_list(key_cache* kc, int file) {
  return &kc->clean_lists[static_cast<uint32_t>(file) & (KEY_CACHE_LISTS - 1)];
}

// ---- Hash links --------------------------------------------------------------

inline key_cache_hash_link** bucket(key_cache* kc, int file, uint32_t position) {
  return &kc->hash_table[((position >> kc->block_shift) + static_cast<uint32_t>(file)) &
                         (kc->hash_size - 1)];
}

inline void link_hash(key_cache_hash_link** head, key_cache_hash_link* link) {
  link->next = *head;
  link->prev = head;
  if (*head) (*head)->prev = &link->next;
  *head = link;
}

// Sleeps until a link for the page is free; the waker puts one into the
// page's bucket.
void wait_for_hash_link(key_cache* kc, int file, uint32_t position);

// Finds or makes the link of a page and counts a request on it.
inline key_cache_hash_link* get_hash_link(key_cache* kc, int file, uint32_t position) {
  for (;;) {
    key_cache_hash_link** head = bucket(kc, file, position);
    key_cache_hash_link* link = *head;
    while (link && (link->file != file || link->position != position)) link = link->next;
    if (!link) {
      if (kc->free_hash_links) {
        link = kc->free_hash_links;
        kc->free_hash_links = link->next;
      } else if (kc->hash_links_used < kc->hash_link_count) {
        link = &kc->hash_links[kc->hash_links_used++];
      } else {
        wait_for_hash_link(kc, file, position);
        continue;
      }
      link->file = file;
      link->position = position;
      link->block = nullptr;
      link->requests = 0;
      link_hash(head, link);
    }
    link->requests++;
    return link;
  }
}

// A page leaves the cache.  A thread waiting for a link gets this one at once.
void release_hash_link(key_cache* kc, key_cache_hash_link* link);

// Drops a request's count on its page.  The last one wakes a thread that
// waits to take the block away; a link left without block and requests
// goes back to the free links.
inline void drop_link_request(key_cache* kc, key_cache_hash_link* link) {
  assert(link->requests > 0);
  if (--link->requests) return;
  if (link->block) {
    if (link->block->readers_gone) pthread_cond_signal(link->block->readers_gone);
  } else {
    release_hash_link(kc, link);
  }
}

// Sleeps until no request uses the block's page any more.
void wait_for_readers(key_cache* kc, key_cache_block* block, key_cache_hash_link* link);

inline void dec_users(key_cache* kc) {
  if (--kc->users == 0)
    if (wz_thread_var* first = first_in_queue(&kc->resize_waiters))
      pthread_cond_signal(&first->suspend);
}

// ---- Blocks leaving their page -------------------------------------------------

// Frees a block: its page leaves the cache (changed data is not written) and
// it goes to free_blocks.  has_request: the caller registered a request on
// it.  keep_changed: give up when the block turns out changed once its
// readers are gone (a request that was filling it wrote into it).  Returns
// true when the mutex was released meanwhile.
bool free_block(key_cache* kc, key_cache_block* block, bool has_request, bool keep_changed = false);

// Writes out and/or drops one file's blocks.  Returns the first write error
// (the system's number, or -1), 0 when every write succeeded; a block
// whose write failed stays changed (and is not dropped by a release).
int flush_file(key_cache* kc, int file, key_cache_flush_type type);

}  // namespace key_cache_chains
