// The key cache's flush: a file's changed blocks written out in ascending
// position, kept clean or dropped (chains and status bits in
// runtime/keycache_chains.h).
#include <cerrno>
#include <cstdlib>

#include "runtime/keycache_chains.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_sort.h"

using namespace key_cache_chains;

uint8_t wz_disable_flush_key_blocks = 0;

namespace {

// Blocks written in one sorted batch when no memory can be had for more.
constexpr size_t kFlushBatch = 2000;

int compare_positions(const void* a, const void* b) {
  uint32_t pa = (*static_cast<key_cache_block* const*>(a))->hash_link->position;
  uint32_t pb = (*static_cast<key_cache_block* const*>(b))->hash_link->position;
  return pa < pb ? -1 : pa > pb;
}

// Writes a batch of a file's changed blocks in ascending position, then
// keeps them clean or frees them.  A block whose write fails keeps its
// changes: it stays on the changed list, marked write failed.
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
    size_t rc = wz_pwrite(file, data, length, at, kWriteFlags);
    int error = wz_errno;
    pthread_mutex_lock(&kc->lock);
    kc->writes++;
    release_queue(&block->save_waiters);
    if (rc) {
      if (!*first_error) *first_error = error ? error : -1;
      block->status = (block->status & ~kBlockInFlush) | kBlockWriteFailed;
      unreg_request(kc, block, true);
      continue;
    }
    uncount_changed(kc);
    block->status &= ~(kBlockInFlush | kBlockChanged | kBlockWriteFailed);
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

// A changed block of the file that this flush has not tried to write yet.
bool to_write(const key_cache_block* block, int file) {
  return is_of_file(block, file) && !(block->status & kBlockWriteFailed);
}

// Calls visit(block) on every block of a list.  visit returns true when it
// released the mutex: the list may have changed meanwhile, and the walk
// starts again from the head.
template <typename Visit>
void walk_list(key_cache_block** head, Visit visit) {
  for (bool again = true; again;) {
    again = false;
    for (key_cache_block *b = *head, *next; b && !again; b = next) {
      next = b->list_next;
      again = visit(b);
    }
  }
}

// The batch of a flush: room for every changed block of the file when the
// memory is there, else kFlushBatch blocks at a time.
class flush_batch {
 public:
  ~flush_batch() {
    if (allocated_) wz_no_flags_free(allocated_);
  }
  void make_room(size_t wanted) {
    if (wanted <= capacity_) return;
    if (auto* p = static_cast<key_cache_block**>(wz_malloc(wanted * sizeof(key_cache_block*), 0))) {
      if (allocated_) wz_no_flags_free(allocated_);
      allocated_ = blocks_ = p;
      capacity_ = wanted;
    }
  }
  bool full() const { return count_ == capacity_; }
  void add(key_cache_block* block) { blocks_[count_++] = block; }
  // Writes the blocks gathered so far and empties the batch.
  void write(key_cache* kc, int file, key_cache_flush_type type, int* first_error) {
    if (count_) write_batch(kc, file, blocks_, count_, type, first_error);
    count_ = 0;
  }

 private:
  key_cache_block* local_[kFlushBatch];
  key_cache_block** blocks_ = local_;
  key_cache_block** allocated_ = nullptr;
  size_t capacity_ = kFlushBatch;
  size_t count_ = 0;
};

}  // namespace

int key_cache_chains::flush_file(key_cache* kc, int file, key_cache_flush_type type) {
  flush_batch batch;
  int first_error = 0;
  key_cache_block** changed = changed_list(kc, file);
  // Blocks an earlier flush failed to write are tried again.
  for (key_cache_block* b = *changed; b; b = b->list_next)
    if (is_of_file(b, file)) b->status &= ~kBlockWriteFailed;

  for (;;) {
    if (type != FLUSH_IGNORE_CHANGED) {
      size_t wanted = 0;
      for (key_cache_block* b = *changed; b; b = b->list_next) wanted += to_write(b, file);
      batch.make_room(wanted);
    }

    // Blocks being switched to another page, or flushed by another thread,
    // wait on this private list until that is over.
    key_cache_block* parked = nullptr;
    bool set_aside = false;
    walk_list(changed, [&](key_cache_block* b) {
      if (!to_write(b, file)) return false;
      if (b->status & (kBlockInSwitch | kBlockInFlush | kBlockReassigned)) {
        b->status |= kBlockInFlush;
        link_to_list(&parked, b);
        set_aside = true;
        return false;
      }
      if (type == FLUSH_IGNORE_CHANGED) {
        b->status |= kBlockInFlush;
        register_request(kc, b);
        return free_block(kc, b, true);
      }
      if (batch.full()) {
        batch.write(kc, file, type, &first_error);
        return true;
      }
      b->status |= kBlockInFlush;
      register_request(kc, b);
      batch.add(b);
      return false;
    });
    batch.write(kc, file, type, &first_error);

    if (!set_aside) break;
    while (parked) wait_on_queue(&parked->save_waiters, &kc->lock);
    // A block set aside that is still changed (a victim whose write-back
    // failed, a block written through in part) is back on the changed list,
    // possibly already while the batch above was written: go round again.
    bool again = false;
    for (key_cache_block* b = *changed; b && !again; b = b->list_next)
      again = to_write(b, file) &&
              !(b->status & (kBlockInSwitch | kBlockInFlush | kBlockReassigned));
    if (!again) break;
  }

  if (type == FLUSH_RELEASE || type == FLUSH_IGNORE_CHANGED) {
    walk_list(clean_list(kc, file), [&](key_cache_block* b) {
      if (!is_of_file(b, file)) return false;
      if (b->status & (kBlockInSwitch | kBlockReassigned | kBlockInFlush)) return false;
      if (type == FLUSH_RELEASE && (b->status & kBlockChanged)) return false;
      register_request(kc, b);
      return free_block(kc, b, true, type == FLUSH_RELEASE);
    });
  }
  return first_error;
}

int flush_key_blocks(key_cache* kc, int file, key_cache_flush_type type) {
  if (!kc->set_up) return 0;
  int error = 0;
  {
    wz_mutex_guard lock(&kc->lock);
    if (kc->block_count > 0 && !(type == FLUSH_KEEP && wz_disable_flush_key_blocks)) {
      kc->users++;
      error = flush_file(kc, file, type);
      dec_users(kc);
    }
  }
  if (!error) return 0;
  errno = error;
  return 1;
}
