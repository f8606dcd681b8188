// The key cache (interface and invariants in runtime/wz_keycache.h).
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
#include "runtime/wz_keycache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "runtime/wz_alloc.h"
#include "runtime/wz_bits.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sort.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

struct key_cache_hash_link {
  key_cache_hash_link* next;   // bucket chain
  key_cache_hash_link** prev;  // address of the predecessor's `next`, or of the bucket head
  key_cache_block* block;      // block holding the page, or null
  int32_t file;
  uint32_t position;  // block-aligned
  uint32_t requests;  // requests using the page
};

struct key_cache_block {
  key_cache_block* lru_next;    // ring link (must stay the first member: see ring_prev);
                                // also chains free_blocks
  key_cache_block** lru_prev;   // address of the predecessor's lru_next; null out of the ring
  key_cache_block* list_next;   // changed, clean or a flush's private list
  key_cache_block** list_prev;  // null when on no list
  key_cache_hash_link* hash_link;    // the page held, or null
  key_cache_wait_queue read_waiters;  // wait until the page has been read in
  key_cache_wait_queue save_waiters;  // wait until a switch or a flush of the block ends
  uchar* buffer;
  pthread_cond_t* readers_gone;  // a thread waiting until the page's requests are 0
  uint64_t last_hit;             // clock at the end of the last request
  uint32_t requests;             // requests holding the block
  uint32_t offset;               // start of the valid range (block_size when empty)
  uint32_t length;               // end of the valid range
  uint32_t status;
  uint32_t hits_left;  // request ends still needed before the block may turn hot
  uint8_t temperature;
};

key_cache dflt_key_cache_var;
key_cache* dflt_key_cache = &dflt_key_cache_var;
uint8_t wz_disable_flush_key_blocks = 0;

namespace {

// The records stay small so that the per-block allowance of the first
// estimate keeps its meaning on 64-bit: 10000 bytes of 1024-byte blocks
// must still give 8 blocks.
static_assert(std::is_standard_layout_v<key_cache_block>);
static_assert(offsetof(key_cache_block, lru_next) == 0);
static_assert(sizeof(key_cache_block) <= 104 && sizeof(key_cache_block) % 8 == 0);
static_assert(sizeof(key_cache_hash_link) <= 40);
static_assert(std::is_trivially_copyable_v<key_cache_block> &&
              std::is_trivially_copyable_v<key_cache_hash_link>);

constexpr uint32_t BLOCK_ERROR = 1;
constexpr uint32_t BLOCK_READ = 2;
constexpr uint32_t BLOCK_IN_SWITCH = 4;
constexpr uint32_t BLOCK_REASSIGNED = 8;
constexpr uint32_t BLOCK_IN_FLUSH = 16;
constexpr uint32_t BLOCK_CHANGED = 32;

constexpr uint8_t BLOCK_COLD = 0;
constexpr uint8_t BLOCK_WARM = 1;
constexpr uint8_t BLOCK_HOT = 2;

// What finding a block gives a request.
enum class page_state {
  present,     // the page is in the block (or the block is in error)
  to_be_read,  // the block is new for the page: this request fills it
  to_file,     // a write while resizing: no block, the caller writes the file
  failed,      // no block could be freed for the page (wz_errno says why)
};

constexpr size_t FLUSH_BATCH = 2000;
constexpr uint64_t POSITION_LIMIT = uint64_t{1} << 32;
constexpr wz_flags WRITE_FLAGS = WZ_ALL_OR_ERROR | WZ_WAIT_IF_FULL;

// Wait data of a thread that needs a hash link.
struct wanted_page {
  int32_t file;
  uint32_t position;
};

// The statistics of a set-up cache change under its mutex; a cache that is
// not set up has no mutex, and its requests count with atomic additions.
void count_unlocked(uint32_t& counter) {
  std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed);
}

void uncount_changed(key_cache* kc) {
  kc->blocks_changed--;
  if (kc->dirty_total) kc->dirty_total--;  // the statistic may have been reset meanwhile
}

void copy_part(uchar* to, const uchar* from, size_t length) {
  if (length % 512 == 0)
    bmove512(to, from, length);
  else
    memcpy(to, from, length);
}

// ---- Rings of waiting threads ----------------------------------------------

void link_into_queue(key_cache_wait_queue* queue, wz_thread_var* thread) {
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
void link_first_into_queue(key_cache_wait_queue* queue, wz_thread_var* thread) {
  wz_thread_var* last = queue->last_thread;
  link_into_queue(queue, thread);
  if (last) queue->last_thread = last;
}

void unlink_from_queue(key_cache_wait_queue* queue, wz_thread_var* thread) {
  if (thread->next == thread) {
    queue->last_thread = nullptr;
  } else {
    thread->next->prev = thread->prev;
    *thread->prev = thread->next;
    if (queue->last_thread == thread) {
      // The new last is the record whose `next` field thread->prev points at.
      wz_thread_var* p = thread->next;
      while (&p->next != thread->prev) p = p->next;
      queue->last_thread = p;
    }
  }
  thread->next = nullptr;
  thread->prev = nullptr;
}

wz_thread_var* first_in_queue(const key_cache_wait_queue* queue) {
  return queue->last_thread ? queue->last_thread->next : nullptr;
}

// Sleeps until a waker has taken this thread out of the ring.
void wait_on_queue(key_cache_wait_queue* queue, pthread_mutex_t* mutex) {
  wz_thread_var* thread = _wz_thread_var();
  link_into_queue(queue, thread);
  do {
    pthread_cond_wait(&thread->suspend, mutex);
  } while (thread->next);
}

// Wakes every thread of the ring and empties it.
void release_queue(key_cache_wait_queue* queue) {
  wz_thread_var* last = queue->last_thread;
  if (!last) return;
  wz_thread_var* thread = last->next;
  for (;;) {
    wz_thread_var* next = thread->next;
    thread->next = nullptr;
    thread->prev = nullptr;
    pthread_cond_signal(&thread->suspend);
    if (thread == last) break;
    thread = next;
  }
  queue->last_thread = nullptr;
}

// Wakes, and takes out of the ring, every thread whose wait data matches.
template <typename Match>
void release_matching(key_cache_wait_queue* queue, Match match) {
  wz_thread_var* last = queue->last_thread;
  if (!last) return;
  wz_thread_var* thread = last->next;
  for (;;) {
    wz_thread_var* next = thread->next;
    bool was_last = thread == last;
    if (match(thread)) {
      unlink_from_queue(queue, thread);
      pthread_cond_signal(&thread->suspend);
    }
    if (was_last) break;
    thread = next;
  }
}

// ---- The ring of released blocks -------------------------------------------

key_cache_block* ring_prev(key_cache_block* block) {
  return reinterpret_cast<key_cache_block*>(block->lru_prev);
}

key_cache_block* ring_end(const key_cache* kc) { return kc->hot_last ? kc->hot_last : kc->lru_last; }

void ring_insert(key_cache_block* after, key_cache_block* block) {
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

void make_warm(key_cache* kc, key_cache_block* block) {
  if (block->temperature != BLOCK_WARM) {
    block->temperature = BLOCK_WARM;
    kc->warm_blocks++;
  }
}

void unlink_block(key_cache* kc, key_cache_block* block) {
  if (block->lru_next == block) {
    kc->lru_last = kc->hot_last = nullptr;
  } else {
    key_cache_block* pred = ring_prev(block);
    block->lru_next->lru_prev = block->lru_prev;
    *block->lru_prev = block->lru_next;
    // A mark moves to the predecessor when that one is of the mark's kind;
    // otherwise the block was the only one of its kind.
    if (kc->lru_last == block) kc->lru_last = pred->temperature != BLOCK_HOT ? pred : nullptr;
    if (kc->hot_last == block) kc->hot_last = pred->temperature == BLOCK_HOT ? pred : nullptr;
  }
  block->lru_next = nullptr;
  block->lru_prev = nullptr;
}

// Links a released block in as the newest of its temperature.
void link_block(key_cache* kc, key_cache_block* block) {
  if (block->temperature == BLOCK_HOT) {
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
void link_as_next_victim(key_cache* kc, key_cache_block* block) {
  make_warm(kc, block);
  ring_insert(ring_end(kc), block);
  if (!kc->lru_last) kc->lru_last = block;
}

// Demotes the oldest hot block when it has not been used for age_threshold
// request ends.
void age_hot_blocks(key_cache* kc) {
  if (!kc->hot_last) return;
  key_cache_block* oldest = (kc->lru_last ? kc->lru_last : kc->hot_last)->lru_next;
  if (kc->clock - oldest->last_hit <= kc->age_threshold) return;
  unlink_block(kc, oldest);
  link_as_next_victim(kc, oldest);
}

// A released block may serve threads that wait for one: wake those that
// wait for the same page as the first waiter; they start again and take the
// victim like any request.
void wake_block_waiters(key_cache* kc) {
  wz_thread_var* first = first_in_queue(&kc->block_waiters);
  if (!first) return;
  void* wanted = first->opt_info;
  release_matching(&kc->block_waiters, [wanted](wz_thread_var* t) { return t->opt_info == wanted; });
}

void register_request(key_cache* kc, key_cache_block* block) {
  if (block->requests++ == 0 && block->lru_prev) unlink_block(kc, block);
}

// Ends one request on a block.  at_end is false only when the block is
// being freed.
void unreg_request(key_cache* kc, key_cache_block* block, bool at_end) {
  assert(block->requests > 0);
  if (--block->requests) return;
  if (block->hits_left) block->hits_left--;
  if (at_end && block->hits_left == 0 && block->temperature != BLOCK_HOT &&
      kc->warm_blocks > kc->min_warm) {
    if (block->temperature == BLOCK_WARM) kc->warm_blocks--;
    block->temperature = BLOCK_HOT;
  }
  // A block that is leaving its page stays out of the ring: whoever set
  // the bit frees or reassigns it.
  if (!(block->status & BLOCK_REASSIGNED)) {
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

void unlink_from_list(key_cache_block* block) {
  if (!block->list_prev) return;
  if (block->list_next) block->list_next->list_prev = block->list_prev;
  *block->list_prev = block->list_next;
  block->list_next = nullptr;
  block->list_prev = nullptr;
}

void link_to_list(key_cache_block** head, key_cache_block* block) {
  unlink_from_list(block);
  block->list_next = *head;
  block->list_prev = head;
  if (*head) (*head)->list_prev = &block->list_next;
  *head = block;
}

key_cache_block** changed_list(key_cache* kc, int file) {
  return &kc->changed_lists[static_cast<uint32_t>(file) & (KEY_CACHE_LISTS - 1)];
}

key_cache_block** clean_list(key_cache* kc, int file) {
  return &kc->clean_lists[static_cast<uint32_t>(file) & (KEY_CACHE_LISTS - 1)];
}

// ---- Hash links --------------------------------------------------------------

key_cache_hash_link** bucket(key_cache* kc, int file, uint32_t position) {
  return &kc->hash_table[((position >> kc->block_shift) + static_cast<uint32_t>(file)) &
                         (kc->hash_size - 1)];
}

void link_hash(key_cache_hash_link** head, key_cache_hash_link* link) {
  link->next = *head;
  link->prev = head;
  if (*head) (*head)->prev = &link->next;
  *head = link;
}

// Finds or makes the link of a page and counts a request on it.
key_cache_hash_link* get_hash_link(key_cache* kc, int file, uint32_t position) {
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
        wanted_page page{file, position};
        wz_thread_var* thread = _wz_thread_var();
        thread->opt_info = &page;
        wait_on_queue(&kc->hash_link_waiters, &kc->lock);
        thread->opt_info = nullptr;
        continue;  // the waker put a link for the page into its bucket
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
void release_hash_link(key_cache* kc, key_cache_hash_link* link) {
  assert(link->requests == 0);
  if (link->next) link->next->prev = link->prev;
  *link->prev = link->next;
  link->block = nullptr;
  if (wz_thread_var* first = first_in_queue(&kc->hash_link_waiters)) {
    const auto* page = static_cast<const wanted_page*>(first->opt_info);
    int32_t file = page->file;
    uint32_t position = page->position;
    release_matching(&kc->hash_link_waiters, [file, position](wz_thread_var* t) {
      const auto* w = static_cast<const wanted_page*>(t->opt_info);
      return w->file == file && w->position == position;
    });
    link->file = file;
    link->position = position;
    link_hash(bucket(kc, file, position), link);
    return;
  }
  link->next = kc->free_hash_links;
  kc->free_hash_links = link;
}

// Drops a request's count on its page.  The last one wakes a thread that
// waits to take the block away; a link left without block and requests
// goes back to the free links.
void drop_link_request(key_cache* kc, key_cache_hash_link* link) {
  assert(link->requests > 0);
  if (--link->requests) return;
  if (link->block) {
    if (link->block->readers_gone) pthread_cond_signal(link->block->readers_gone);
  } else {
    release_hash_link(kc, link);
  }
}

void wait_for_readers(key_cache* kc, key_cache_block* block, key_cache_hash_link* link) {
  wz_thread_var* thread = _wz_thread_var();
  while (link->requests) {
    block->readers_gone = &thread->suspend;
    pthread_cond_wait(&thread->suspend, &kc->lock);
  }
  block->readers_gone = nullptr;
}

void dec_users(key_cache* kc) {
  if (--kc->users == 0)
    if (wz_thread_var* first = first_in_queue(&kc->resize_waiters))
      pthread_cond_signal(&first->suspend);
}

// ---- Blocks --------------------------------------------------------------------

// Frees a block: its page leaves the cache (changed data is not written) and
// it goes to free_blocks.  has_request: the caller registered a request on
// it.  keep_changed: give up when the block turns out changed once its
// readers are gone (a request that was filling it wrote into it).  Returns
// true when the mutex was released meanwhile.
bool free_block(key_cache* kc, key_cache_block* block, bool has_request, bool keep_changed = false) {
  bool waited = false;
  // Out of the ring before the mutex may be released: nobody may take it
  // as a victim meanwhile, and requests that end now leave it out.
  block->status |= BLOCK_REASSIGNED;
  if (block->lru_prev) unlink_block(kc, block);
  if (key_cache_hash_link* link = block->hash_link) {
    waited = link->requests != 0;
    wait_for_readers(kc, block, link);
    if (keep_changed && (block->status & BLOCK_CHANGED)) {
      // A flush may have set the leaving block aside on its private list
      // (and marked it): back to the changed list, where it looks again.
      block->status &= ~(BLOCK_REASSIGNED | BLOCK_IN_FLUSH);
      link_to_list(changed_list(kc, link->file), block);
      release_queue(&block->save_waiters);
      if (has_request) {
        unreg_request(kc, block, true);
      } else {
        link_block(kc, block);
        wake_block_waiters(kc);
      }
      return waited;
    }
    release_hash_link(kc, link);
    block->hash_link = nullptr;
  }
  if (block->status & BLOCK_CHANGED) uncount_changed(kc);
  unlink_from_list(block);
  release_queue(&block->save_waiters);
  if (has_request) unreg_request(kc, block, false);
  assert(block->requests == 0 && !block->lru_prev);
  if (block->temperature == BLOCK_WARM) kc->warm_blocks--;
  block->temperature = BLOCK_COLD;
  block->status = 0;
  block->length = 0;
  block->offset = kc->block_size;
  block->lru_next = kc->free_blocks;
  kc->free_blocks = block;
  kc->blocks_unused++;
  wake_block_waiters(kc);
  return waited;
}

// A victim's write-back failed: the block stays changed on its old page
// and the page that wanted it gets none.
void abandon_switch(key_cache* kc, key_cache_block* block, key_cache_hash_link* link) {
  block->status &= ~BLOCK_IN_SWITCH;
  link->block = nullptr;
  if (block->status & BLOCK_IN_FLUSH) {
    // A flush parked it on its private list: back to the changed list,
    // where that flush looks for it again.
    block->status &= ~BLOCK_IN_FLUSH;
    link_to_list(changed_list(kc, block->hash_link->file), block);
  }
  release_queue(&block->save_waiters);
  release_queue(&block->read_waiters);  // requests for the new page start again
  drop_link_request(kc, link);
  unreg_request(kc, block, true);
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
      if (ours && (block->status & BLOCK_REASSIGNED)) {
        // The page is leaving the cache: start again once it is gone.
        drop_link_request(kc, link);
        wait_on_queue(&block->save_waiters, &kc->lock);
        link = get_hash_link(kc, file, position);
        continue;
      }
      if (!ours || !(block->status & (BLOCK_READ | BLOCK_ERROR))) {
        // Tied to this page, but still switching to it or being filled.
        wait_on_queue(&block->read_waiters, &kc->lock);
        continue;
      }
      if (write && (block->status & (BLOCK_IN_SWITCH | BLOCK_IN_FLUSH))) {
        // Reads may use a block while it is written out; writes wait.
        drop_link_request(kc, link);
        wait_on_queue(&block->save_waiters, &kc->lock);
        link = get_hash_link(kc, file, position);
        continue;
      }
      if (write && kc->resizing && !(block->status & BLOCK_CHANGED)) {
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
      block->temperature = BLOCK_COLD;
      block->last_hit = 0;
      block->hits_left = hits;
      link_to_list(clean_list(kc, file), block);
      block->hash_link = link;
      link->block = block;
      kc->reads++;
      *state = page_state::to_be_read;
      return block;
    }

    key_cache_block* end = ring_end(kc);
    if (!end) {
      // Every block is held by a request.
      wz_thread_var* thread = _wz_thread_var();
      thread->opt_info = link;
      wait_on_queue(&kc->block_waiters, &kc->lock);
      thread->opt_info = nullptr;
      continue;
    }

    // Take the victim.  Blocks in the ring always hold a page and never
    // switch, since a switching block is held by a request.
    block = end->lru_next;
    block->hits_left = hits;
    block->last_hit = 0;
    register_request(kc, block);
    link->block = block;
    kc->reads++;
    block->status |= BLOCK_IN_SWITCH;
    key_cache_hash_link* old = block->hash_link;
    if (block->status & BLOCK_CHANGED) {
      int old_file = old->file;
      wz_off_t at = wz_off_t{old->position} + block->offset;
      const uchar* data = block->buffer + block->offset;
      size_t length = block->length - block->offset;
      pthread_mutex_unlock(&kc->lock);
      size_t rc = wz_pwrite(old_file, data, length, at, WRITE_FLAGS);
      pthread_mutex_lock(&kc->lock);
      kc->writes++;
      if (rc) {
        abandon_switch(kc, block, link);
        *state = page_state::failed;
        return nullptr;
      }
    }
    block->status |= BLOCK_REASSIGNED;
    wait_for_readers(kc, block, old);
    release_hash_link(kc, old);
    release_queue(&block->save_waiters);
    if (block->status & BLOCK_CHANGED) uncount_changed(kc);
    link_to_list(clean_list(kc, file), block);
    block->status = 0;
    block->length = 0;
    block->offset = kc->block_size;
    block->hash_link = link;
    *state = page_state::to_be_read;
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
    block->status |= BLOCK_ERROR;
  } else {
    block->status |= BLOCK_READ;  // a release may have marked it leaving meanwhile
    block->length = static_cast<uint32_t>(got);
  }
  release_queue(&block->read_waiters);
}

// One block's share of a request's range, with the block found for it.
struct block_request {
  uint32_t offset;  // where the range starts inside the block
  size_t part;      // bytes of the range inside the block
  page_state state;
  key_cache_block* block;  // with a request registered; null: see state
};

block_request start_request(key_cache* kc, int file, wz_off_t position, size_t length, int level,
                            bool write) {
  block_request r;
  r.offset = static_cast<uint32_t>(position) & (kc->block_size - 1);
  r.part = std::min<size_t>(length, kc->block_size - r.offset);
  kc->users++;
  if (write)
    kc->write_requests++;
  else
    kc->read_requests++;
  r.block = find_key_block(kc, file, static_cast<uint32_t>(position) - r.offset,
                           static_cast<uint32_t>(std::max(level, 0)), write, &r.state);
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
  if (position >= 0 && static_cast<uint64_t>(position) <= POSITION_LIMIT &&
      length <= POSITION_LIMIT - static_cast<uint64_t>(position))
    return false;
  wz_errno = EFBIG;
  return true;
}

// ---- Set-up ----------------------------------------------------------------------

constexpr uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

uint32_t percent_of(uint64_t percent, int32_t blocks) {
  uint64_t v = percent * static_cast<uint64_t>(std::max(blocks, 0)) / 100;
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

void set_min_warm(key_cache* kc, uint32_t division_limit) {
  uint32_t v = percent_of(division_limit, kc->block_count);
  kc->min_warm = v == UINT32_MAX ? v : v + 1;
}

// Empties the free chains, the ring, the rings of threads waiting for a
// link or a block, and the lists of changed and clean blocks.
void clear_chains(key_cache* kc) {
  kc->free_hash_links = nullptr;
  kc->free_blocks = nullptr;
  kc->lru_last = kc->hot_last = nullptr;
  kc->hash_link_waiters.last_thread = nullptr;
  kc->block_waiters.last_thread = nullptr;
  std::fill(std::begin(kc->changed_lists), std::end(kc->changed_lists), nullptr);
  std::fill(std::begin(kc->clean_lists), std::end(kc->clean_lists), nullptr);
}

void free_memory(key_cache* kc) {
  if (kc->buffers) wz_no_flags_free(kc->buffers);
  if (kc->blocks) wz_no_flags_free(kc->blocks);
  kc->buffers = nullptr;
  kc->blocks = nullptr;
  kc->hash_table = nullptr;
  kc->hash_links = nullptr;
  clear_chains(kc);
  kc->block_count = -1;
  kc->blocks_changed = 0;
  kc->blocks_in_use = 0;
  kc->usable = 0;
}

int set_up_cache(key_cache* kc, uint32_t block_size, size_t memory, uint32_t division_limit,
                 uint32_t age_threshold) {
  kc->read_requests = 0;
  kc->reads = 0;
  kc->write_requests = 0;
  kc->writes = 0;
  kc->block_count = -1;
  kc->blocks_in_use = 0;
  kc->usable = 0;
  if (!kc->set_up) {
    kc->set_up = 1;
    pthread_mutex_init(&kc->lock, nullptr);
    kc->resize_waiters.last_thread = nullptr;
  }
  // The record keeps 32 bits of memory size, as the formats do.
  uint64_t mem = std::min<uint64_t>(memory, UINT32_MAX);
  kc->block_size = block_size;
  kc->memory_size = static_cast<uint32_t>(mem);
  kc->block_shift = wz_bit_log2(block_size);
  if (!std::has_single_bit(block_size)) return -1;

  uint64_t blocks = mem / (uint64_t{block_size} + KEY_CACHE_BLOCK_OVERHEAD);
  if (blocks < 8) return -1;
  for (bool retry = false;; retry = true) {
    uint64_t hash_size = std::bit_floor(blocks) * 2;
    if (hash_size < blocks * 5 / 4) hash_size *= 2;
    uint64_t links = 2 * blocks;
    uint64_t tables = round8(hash_size * sizeof(key_cache_hash_link*)) +
                      round8(links * sizeof(key_cache_hash_link));
    // As many blocks as fit next to the tables sized for the estimate.
    uint64_t fit = mem > tables ? (mem - tables) / (block_size + sizeof(key_cache_block)) : 0;
    uint64_t used = std::min(blocks, fit);
    if (used == 0 && !retry) return -1;
    void* buffers = used ? wz_malloc(used * block_size, 0) : nullptr;
    void* records = buffers ? wz_malloc(used * sizeof(key_cache_block) + tables, 0) : nullptr;
    if (records) {
      memset(records, 0, used * sizeof(key_cache_block) + tables);
      auto* base = static_cast<uchar*>(records);
      kc->buffers = static_cast<uchar*>(buffers);
      kc->blocks = static_cast<key_cache_block*>(records);
      kc->hash_table = reinterpret_cast<key_cache_hash_link**>(base + used * sizeof(key_cache_block));
      kc->hash_links = reinterpret_cast<key_cache_hash_link*>(
          base + used * sizeof(key_cache_block) + round8(hash_size * sizeof(key_cache_hash_link*)));
      kc->hash_size = static_cast<uint32_t>(hash_size);
      kc->hash_link_count = static_cast<int32_t>(links);
      kc->block_count = static_cast<int32_t>(used);
      kc->blocks_unused = static_cast<uint32_t>(used);
      break;
    }
    if (buffers) wz_no_flags_free(buffers);
    if (used >= 8) {
      blocks = used / 4 * 3;
      continue;
    }
    wz_errno = ENOMEM;
    kc->block_count = 0;
    return 0;
  }
  kc->resizing = 0;
  kc->hash_links_used = 0;
  kc->blocks_used = 0;
  kc->blocks_changed = 0;
  kc->warm_blocks = 0;
  kc->users = 0;
  kc->dirty_total = 0;
  kc->clock = 0;
  clear_chains(kc);
  if (division_limit)
    set_min_warm(kc, division_limit);
  else
    kc->min_warm = static_cast<uint32_t>(kc->block_count);
  kc->age_threshold =
      age_threshold ? percent_of(age_threshold, kc->block_count) : static_cast<uint32_t>(kc->block_count);
  kc->usable = 1;
  kc->blocks_in_use = static_cast<uint32_t>(kc->block_count);
  return kc->block_count;
}

// ---- Flush -----------------------------------------------------------------------

int compare_positions(const void* a, const void* b) {
  uint32_t pa = (*static_cast<key_cache_block* const*>(a))->hash_link->position;
  uint32_t pb = (*static_cast<key_cache_block* const*>(b))->hash_link->position;
  return pa < pb ? -1 : pa > pb;
}

// Writes a batch of a file's changed blocks in ascending position, then
// keeps them clean or frees them.
void write_batch(key_cache* kc, int file, key_cache_block** batch, size_t n,
                 key_cache_flush_type type, int* first_error) {
  pthread_mutex_unlock(&kc->lock);
  // The blocks are held and marked in flush: their pages cannot change.
  qsort(batch, static_cast<uint32_t>(n), sizeof(*batch), compare_positions);
  pthread_mutex_lock(&kc->lock);
  for (size_t i = 0; i < n; i++) {
    key_cache_block* block = batch[i];
    wz_off_t at = wz_off_t{block->hash_link->position} + block->offset;
    const uchar* data = block->buffer + block->offset;
    size_t length = block->length - block->offset;
    pthread_mutex_unlock(&kc->lock);
    size_t rc = wz_pwrite(file, data, length, at, WRITE_FLAGS);
    int error = wz_errno;
    pthread_mutex_lock(&kc->lock);
    kc->writes++;
    if (rc) {
      block->status |= BLOCK_ERROR;
      if (!*first_error) *first_error = error ? error : -1;
    }
    release_queue(&block->save_waiters);
    uncount_changed(kc);
    block->status &= ~(BLOCK_IN_FLUSH | BLOCK_CHANGED);
    link_to_list(clean_list(kc, file), block);
    if (type == FLUSH_KEEP || type == FLUSH_FORCE_WRITE)
      unreg_request(kc, block, true);
    else
      free_block(kc, block, true);
  }
}

bool is_of_file(const key_cache_block* block, int file) {
  return block->hash_link && block->hash_link->file == file;
}

// Flushes one file under the mutex.  Returns the first write error (the
// system's number, or -1), 0 when every write succeeded.
int flush_file(key_cache* kc, int file, key_cache_flush_type type) {
  key_cache_block* local[FLUSH_BATCH];
  key_cache_block** batch = local;
  size_t capacity = FLUSH_BATCH;
  key_cache_block** allocated = nullptr;
  int first_error = 0;
  key_cache_block** changed = changed_list(kc, file);

  for (;;) {
    if (type != FLUSH_IGNORE_CHANGED) {
      size_t wanted = 0;
      for (key_cache_block* b = *changed; b; b = b->list_next) wanted += is_of_file(b, file);
      if (wanted > capacity) {
        // One sorted batch when the memory is there, else batches of FLUSH_BATCH.
        if (auto* p = static_cast<key_cache_block**>(wz_malloc(wanted * sizeof(key_cache_block*), 0))) {
          if (allocated) wz_no_flags_free(allocated);
          allocated = batch = p;
          capacity = wanted;
        }
      }
    }

    // Blocks being switched to another page, or flushed by another thread,
    // wait on this private list until that is over.
    key_cache_block* parked = nullptr;
    bool set_aside = false;
    size_t n = 0;
  walk:
    for (key_cache_block *b = *changed, *next; b; b = next) {
      next = b->list_next;
      if (!is_of_file(b, file)) continue;
      if (b->status & (BLOCK_IN_SWITCH | BLOCK_IN_FLUSH | BLOCK_REASSIGNED)) {
        b->status |= BLOCK_IN_FLUSH;
        link_to_list(&parked, b);
        set_aside = true;
        continue;
      }
      if (type == FLUSH_IGNORE_CHANGED) {
        b->status |= BLOCK_IN_FLUSH;
        register_request(kc, b);
        if (free_block(kc, b, true)) goto walk;
        continue;
      }
      if (n == capacity) {
        write_batch(kc, file, batch, n, type, &first_error);
        n = 0;
        goto walk;
      }
      b->status |= BLOCK_IN_FLUSH;
      register_request(kc, b);
      batch[n++] = b;
    }
    if (n) write_batch(kc, file, batch, n, type, &first_error);

    if (!set_aside) break;
    while (parked) wait_on_queue(&parked->save_waiters, &kc->lock);
    // A block set aside that is still changed (a victim whose write-back
    // failed, a block written through in part) is back on the changed list,
    // possibly already while the batch above was written: go round again.
    bool again = false;
    for (key_cache_block* b = *changed; b && !again; b = b->list_next)
      again = is_of_file(b, file) &&
              !(b->status & (BLOCK_IN_SWITCH | BLOCK_IN_FLUSH | BLOCK_REASSIGNED));
    if (!again) break;
  }

  if (type == FLUSH_RELEASE || type == FLUSH_IGNORE_CHANGED) {
  clean_walk:
    for (key_cache_block *b = *clean_list(kc, file), *next; b; b = next) {
      next = b->list_next;
      if (!is_of_file(b, file)) continue;
      if (b->status & (BLOCK_IN_SWITCH | BLOCK_REASSIGNED | BLOCK_IN_FLUSH)) continue;
      if (type == FLUSH_RELEASE && (b->status & BLOCK_CHANGED)) continue;
      register_request(kc, b);
      if (free_block(kc, b, true, type == FLUSH_RELEASE)) goto clean_walk;
    }
  }
  if (allocated) wz_no_flags_free(allocated);
  return first_error;
}

}  // namespace

// ---- Interface -------------------------------------------------------------------

int init_key_cache(key_cache* kc, uint32_t block_size, size_t memory, uint32_t division_limit,
                   uint32_t age_threshold) {
  if (kc->set_up && kc->block_count > 0) return 0;
  return set_up_cache(kc, block_size, memory, division_limit, age_threshold);
}

int resize_key_cache(key_cache* kc, uint32_t block_size, size_t memory, uint32_t division_limit,
                     uint32_t age_threshold) {
  if (!kc->set_up) return kc->block_count;
  if (block_size == kc->block_size && std::min<uint64_t>(memory, UINT32_MAX) == kc->memory_size) {
    change_key_cache_param(kc, division_limit, age_threshold);
    return kc->block_count;
  }
  pthread_mutex_lock(&kc->lock);
  wz_thread_var* thread = _wz_thread_var();
  link_into_queue(&kc->resize_waiters, thread);
  while (first_in_queue(&kc->resize_waiters) != thread || kc->resizing)
    pthread_cond_wait(&thread->suspend, &kc->lock);

  // Write out and drop every changed block.  Flushing may wait in other
  // rings, so this thread leaves the resize ring meanwhile; `resizing` keeps
  // the other resizers waiting.
  kc->resizing = 1;
  unlink_from_queue(&kc->resize_waiters, thread);
  // A failure does not stop the others: the cache is not usable after it,
  // and a change left in a block would be read past and could later be
  // written over newer bytes of the file.  (A release drops a file's
  // blocks even when a write fails.)
  bool failed = false;
  while (kc->blocks_changed) {
    const key_cache_block* changed = nullptr;
    for (uint32_t i = 0; i < KEY_CACHE_LISTS && !changed; i++) changed = kc->changed_lists[i];
    if (!changed) break;
    kc->users++;
    if (flush_file(kc, changed->hash_link->file, FLUSH_RELEASE)) failed = true;
    kc->users--;
  }
  link_first_into_queue(&kc->resize_waiters, thread);
  kc->resizing = 0;
  kc->usable = 0;
  int blocks = 0;
  if (!failed) {
    while (kc->users) pthread_cond_wait(&thread->suspend, &kc->lock);
    free_memory(kc);
    blocks = set_up_cache(kc, block_size, memory, division_limit, age_threshold);
  }
  unlink_from_queue(&kc->resize_waiters, thread);
  if (wz_thread_var* next = first_in_queue(&kc->resize_waiters)) pthread_cond_signal(&next->suspend);
  pthread_mutex_unlock(&kc->lock);
  return blocks;
}

void change_key_cache_param(key_cache* kc, uint32_t division_limit, uint32_t age_threshold) {
  if (!kc->set_up) return;
  pthread_mutex_lock(&kc->lock);
  if (division_limit) set_min_warm(kc, division_limit);
  if (age_threshold) kc->age_threshold = percent_of(age_threshold, kc->block_count);
  pthread_mutex_unlock(&kc->lock);
}

void end_key_cache(key_cache* kc, bool clean_up) {
  if (!kc->set_up) return;
  free_memory(kc);
  if (clean_up) {
    pthread_mutex_destroy(&kc->lock);
    kc->set_up = 0;
  }
}

uchar* key_cache_read(key_cache* kc, int file, wz_off_t position, int level, uchar* buffer,
                      size_t length, uint32_t /*block_length*/, int /*return_buffer*/) {
  if (refused(position, length)) return nullptr;
  uchar* start = buffer;
  if (kc->set_up) {
    pthread_mutex_lock(&kc->lock);
    while (length && kc->usable) {
      auto [offset, part, state, block] = start_request(kc, file, position, length, level, false);
      if (!block) {
        dec_users(kc);
        pthread_mutex_unlock(&kc->lock);
        return nullptr;
      }
      if (!(block->status & BLOCK_ERROR)) {
        if (state == page_state::to_be_read) {
          read_block(kc, block, kc->block_size, offset + part);
        } else if (block->length < offset + part) {
          wz_errno = -1;
          block->status |= BLOCK_ERROR;
        }
      }
      bool failed = block->status & BLOCK_ERROR;
      // Copied under the mutex: a concurrent write into the block copies
      // under it too.
      if (!failed) copy_part(buffer, block->buffer + offset, part);
      end_request(kc, block);
      if (failed) {
        pthread_mutex_unlock(&kc->lock);
        return nullptr;
      }
      buffer += part;
      position += part;
      length -= part;
    }
    if (length) {  // not usable (any more): the rest comes from the file
      kc->read_requests++;
      kc->reads++;
    }
    pthread_mutex_unlock(&kc->lock);
    if (!length) return start;
  } else {
    count_unlocked(kc->read_requests);
    count_unlocked(kc->reads);
  }
  if (wz_pread(file, buffer, length, position, WZ_ALL_OR_ERROR)) return nullptr;
  return start;
}

int key_cache_insert(key_cache* kc, int file, wz_off_t position, int level, const uchar* data,
                     size_t length) {
  if (refused(position, length)) return 1;
  if (!kc->set_up) return 0;
  int error = 0;
  pthread_mutex_lock(&kc->lock);
  while (length && kc->usable) {
    auto [offset, part, state, block] = start_request(kc, file, position, length, level, false);
    if (!block) {
      dec_users(kc);
      error = 1;
      break;
    }
    if (state == page_state::to_be_read) {
      // The bytes before the range come from the file, so that the whole
      // valid range is file data; the bytes after it are not valid.
      if (offset) read_block(kc, block, offset, offset);
      if (!(block->status & BLOCK_ERROR)) {
        copy_part(block->buffer + offset, data, part);
        memset(block->buffer + offset + part, 0, kc->block_size - offset - part);
        block->status |= BLOCK_READ;
        block->length = static_cast<uint32_t>(offset + part);
      }
      release_queue(&block->read_waiters);
    }
    bool failed = block->status & BLOCK_ERROR;
    end_request(kc, block);
    if (failed) {
      error = 1;
      break;
    }
    data += part;
    position += part;
    length -= part;
  }
  pthread_mutex_unlock(&kc->lock);
  return error;
}

int key_cache_write(key_cache* kc, int file, wz_off_t position, int level, const uchar* data,
                    size_t length, uint32_t /*block_length*/, int delay) {
  if (refused(position, length)) return 1;
  int error = 0;
  if (kc->set_up) {
    pthread_mutex_lock(&kc->lock);
    while (length && kc->usable) {
      auto [offset, part, state, block] = start_request(kc, file, position, length, level, true);
      if (!block) {
        dec_users(kc);
        if (state == page_state::failed) {
          pthread_mutex_unlock(&kc->lock);
          return 1;
        }
        // Resizing: this part goes to the file only.
        kc->writes++;
        pthread_mutex_unlock(&kc->lock);
        size_t rc = wz_pwrite(file, data, part, position, WRITE_FLAGS);
        pthread_mutex_lock(&kc->lock);
        if (rc) {
          pthread_mutex_unlock(&kc->lock);
          return 1;
        }
      } else {
        bool whole = offset == 0 && part == kc->block_size;
        if (state == page_state::to_be_read && !whole && !(block->status & BLOCK_ERROR)) {
          if (offset + part < kc->block_size)
            read_block(kc, block, kc->block_size, offset);
          else
            read_block(kc, block, offset, offset);
        }
        bool cache_error = block->status & BLOCK_ERROR;
        bool file_error = false;
        // A resize that has written out the changed blocks drops every
        // block once the requests in progress are over: a request that got
        // its block before (or waited for one) writes through instead of
        // leaving a change behind.
        bool delayed = delay && ((block->status & BLOCK_CHANGED) || (kc->usable && !kc->resizing));
        if (!delayed) {
          // Through to the file while this request holds the block, marked
          // in flush: no write-back of older bytes of the block (by a flush
          // or as a victim) can reach the file after these.
          block->status |= BLOCK_IN_FLUSH;
          kc->writes++;
          pthread_mutex_unlock(&kc->lock);
          file_error = wz_pwrite(file, data, part, position, WRITE_FLAGS) != 0;
          pthread_mutex_lock(&kc->lock);
          block->status &= ~BLOCK_IN_FLUSH;
          // A flush may have set the changed block aside meanwhile: back
          // to the changed list, where it looks again.
          if (block->status & BLOCK_CHANGED) link_to_list(changed_list(kc, file), block);
          release_queue(&block->save_waiters);
        }
        // A block in error takes nothing: no byte that was not copied may
        // ever count as changed.
        if (!cache_error && !file_error) {
          if (!delayed) {
            if ((block->status & BLOCK_CHANGED) && whole) {
              link_to_list(clean_list(kc, file), block);
              block->status &= ~BLOCK_CHANGED;
              uncount_changed(kc);
            }
          } else if (!(block->status & BLOCK_CHANGED)) {
            link_to_list(changed_list(kc, file), block);
            block->status |= BLOCK_CHANGED;
            kc->blocks_changed++;
            kc->dirty_total++;
          }
          block->offset = std::min(block->offset, offset);
          block->length = std::max(block->length, static_cast<uint32_t>(offset + part));
          copy_part(block->buffer + offset, data, part);
          block->status |= BLOCK_READ;
        }
        if (state == page_state::to_be_read) release_queue(&block->read_waiters);
        if (file_error && !(block->status & BLOCK_CHANGED)) {
          // The file refused: a page without other changes leaves the cache,
          // so that what the cache serves is what the file holds.
          drop_link_request(kc, block->hash_link);
          free_block(kc, block, true);
          dec_users(kc);
        } else {
          end_request(kc, block);
        }
        if (file_error || (cache_error && delay)) {
          pthread_mutex_unlock(&kc->lock);
          return 1;
        }
        // Written through, the rest of the range still reaches the file,
        // through the blocks: one of them may hold older delayed changes.
        if (cache_error) error = 1;
      }
      data += part;
      position += part;
      length -= part;
    }
    if (length) {  // not usable (any more): the rest goes to the file
      if (delay) kc->write_requests++;
      kc->writes++;
    }
    pthread_mutex_unlock(&kc->lock);
    if (!length) return error;
  } else {
    if (delay) count_unlocked(kc->write_requests);
    count_unlocked(kc->writes);
  }
  return wz_pwrite(file, data, length, position, WRITE_FLAGS) ? 1 : error;
}

int flush_key_blocks(key_cache* kc, int file, key_cache_flush_type type) {
  if (!kc->set_up) return 0;
  int error = 0;
  pthread_mutex_lock(&kc->lock);
  if (kc->block_count > 0 && !(type == FLUSH_KEEP && wz_disable_flush_key_blocks)) {
    kc->users++;
    error = flush_file(kc, file, type);
    dec_users(kc);
  }
  pthread_mutex_unlock(&kc->lock);
  if (!error) return 0;
  errno = error;
  return 1;
}

int reset_key_cache_counters(const char* /*name*/, key_cache* kc) {
  if (!kc->set_up) return 0;
  pthread_mutex_lock(&kc->lock);
  kc->dirty_total = 0;
  kc->read_requests = 0;
  kc->reads = 0;
  kc->write_requests = 0;
  kc->writes = 0;
  pthread_mutex_unlock(&kc->lock);
  return 0;
}
