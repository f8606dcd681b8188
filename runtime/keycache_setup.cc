// The key cache's set-up, resize, limits, end and statistics (sizing rules
// in runtime/wz_keycache.h, records in runtime/keycache_chains.h).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/keycache_chains.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_bits.h"

using namespace key_cache_chains;

key_cache dflt_key_cache_var;
key_cache* dflt_key_cache = &dflt_key_cache_var;

namespace {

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

// Asks the system for large pages under the block buffers and the record
// area before they are first touched.  A hit in a large cache reaches a
// bucket, a hash link, a block record and its neighbours in the ring, and
// the page itself, each far from the others: with small pages every one of
// them may cost a page-table walk besides its cache miss.  Only the whole
// small pages inside the area are advised; the system may decline (the
// cache works the same either way).
void advise_large_pages(void* area, size_t length) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || length < (size_t{2} << 20)) return;
  const auto mask = static_cast<uintptr_t>(page) - 1;
  const auto from = (reinterpret_cast<uintptr_t>(area) + mask) & ~mask;
  const auto to = (reinterpret_cast<uintptr_t>(area) + length) & ~mask;
#ifdef MADV_HUGEPAGE
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)from;
  (void)to;
#endif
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
      advise_large_pages(buffers, used * block_size);
      advise_large_pages(records, used * sizeof(key_cache_block) + tables);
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

// A changed block that is on no changed list: one that a flush has set
// aside.  Null when there is none.
key_cache_block* changed_block_set_aside(key_cache* kc) {
  for (uint32_t i = 0; i < kc->blocks_used; i++)
    if (kc->blocks[i].status & kBlockChanged) return &kc->blocks[i];
  return nullptr;
}

}  // namespace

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
  wz_mutex_guard lock(&kc->lock);
  wz_thread_var* thread = _wz_thread_var();
  link_into_queue(&kc->resize_waiters, thread);
  while (first_in_queue(&kc->resize_waiters) != thread || kc->resizing)
    pthread_cond_wait(&thread->suspend, &kc->lock);

  // Write out and drop every changed block.  Flushing may wait in other
  // rings, so this thread leaves the resize ring meanwhile; `resizing` keeps
  // the other resizers waiting.  A file whose blocks cannot all be written
  // keeps them changed (a flush never drops a change it could not write),
  // and the others are still written out; the cache then stays as it is,
  // usable, and the resize fails.
  kc->resizing = 1;
  unlink_from_queue(&kc->resize_waiters, thread);
  bool failed = false;
  while (kc->blocks_changed) {
    const key_cache_block* changed = nullptr;
    bool left_changed = false;  // changed blocks whose write failed
    for (uint32_t i = 0; i < KEY_CACHE_LISTS && !changed; i++) {
      for (const key_cache_block* b = kc->changed_lists[i]; b && !changed; b = b->list_next) {
        if (b->status & kBlockWriteFailed)
          left_changed = true;
        else
          changed = b;
      }
    }
    if (!changed) {
      if (left_changed) break;
      // What is left is on another flush's private list while its victim
      // write-back, flush or write-through is in flight.  Once the cache
      // is unusable, writes go straight to the file: that older write must
      // land first.
      key_cache_block* aside = changed_block_set_aside(kc);
      if (!aside) break;
      wait_on_queue(&aside->save_waiters, &kc->lock);
      continue;
    }
    kc->users++;
    if (flush_file(kc, changed->hash_link->file, FLUSH_RELEASE)) failed = true;
    kc->users--;
  }
  link_first_into_queue(&kc->resize_waiters, thread);
  kc->resizing = 0;
  int blocks = 0;
  if (!failed) {
    kc->usable = 0;
    while (kc->users) pthread_cond_wait(&thread->suspend, &kc->lock);
    free_memory(kc);
    blocks = set_up_cache(kc, block_size, memory, division_limit, age_threshold);
  }
  unlink_from_queue(&kc->resize_waiters, thread);
  if (wz_thread_var* next = first_in_queue(&kc->resize_waiters)) pthread_cond_signal(&next->suspend);
  return blocks;
}

void change_key_cache_param(key_cache* kc, uint32_t division_limit, uint32_t age_threshold) {
  if (!kc->set_up) return;
  wz_mutex_guard lock(&kc->lock);
  if (division_limit) set_min_warm(kc, division_limit);
  if (age_threshold) kc->age_threshold = percent_of(age_threshold, kc->block_count);
}

void end_key_cache(key_cache* kc, bool clean_up) {
  if (!kc->set_up) return;
  free_memory(kc);
  if (clean_up) {
    pthread_mutex_destroy(&kc->lock);
    kc->set_up = 0;
  }
}

int reset_key_cache_counters(const char* /*name*/, key_cache* kc) {
  if (!kc->set_up) return 0;
  wz_mutex_guard lock(&kc->lock);
  kc->dirty_total = 0;
  kc->read_requests = 0;
  kc->reads = 0;
  kc->write_requests = 0;
  kc->writes = 0;
  return 0;
}
