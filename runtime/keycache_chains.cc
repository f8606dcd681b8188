// The key cache's slow chain operations: waiting in the rings of threads,
// giving links and blocks back (layout and invariants in
// runtime/keycache_chains.h).
#include "runtime/keycache_chains.h"

namespace key_cache_chains {

namespace {

// Wait data of a thread that needs a hash link.
struct wanted_page {
  int32_t file;
  uint32_t position;
};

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

}  // namespace

// ---- Rings of waiting threads ----------------------------------------------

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

void wait_on_queue(key_cache_wait_queue* queue, pthread_mutex_t* mutex) {
  wz_thread_var* thread = _wz_thread_var();
  link_into_queue(queue, thread);
  do {
    pthread_cond_wait(&thread->suspend, mutex);
  } while (thread->next);
}

void wake_all(key_cache_wait_queue* queue) {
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

void wake_same_page_block_waiters(key_cache* kc) {
  wz_thread_var* first = first_in_queue(&kc->block_waiters);
  if (!first) return;
  void* wanted = first->opt_info;
  release_matching(&kc->block_waiters, [wanted](wz_thread_var* t) { return t->opt_info == wanted; });
}

// ---- Hash links --------------------------------------------------------------

void wait_for_hash_link(key_cache* kc, int file, uint32_t position) {
  wanted_page page{file, position};
  wz_thread_var* thread = _wz_thread_var();
  thread->opt_info = &page;
  wait_on_queue(&kc->hash_link_waiters, &kc->lock);
  thread->opt_info = nullptr;
}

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

void wait_for_readers(key_cache* kc, key_cache_block* block, key_cache_hash_link* link) {
  wz_thread_var* thread = _wz_thread_var();
  while (link->requests) {
    block->readers_gone = &thread->suspend;
    pthread_cond_wait(&thread->suspend, &kc->lock);
  }
  block->readers_gone = nullptr;
}

// ---- Blocks leaving their page -------------------------------------------------

bool free_block(key_cache* kc, key_cache_block* block, bool has_request, bool keep_changed) {
  bool waited = false;
  // Out of the ring before the mutex may be released: nobody may take it
  // as a victim meanwhile, and requests that end now leave it out.
  block->status |= kBlockReassigned;
  if (block->lru_prev) unlink_block(kc, block);
  if (key_cache_hash_link* link = block->hash_link) {
    waited = link->requests != 0;
    wait_for_readers(kc, block, link);
    if (keep_changed && (block->status & kBlockChanged)) {
      // A flush may have set the leaving block aside on its private list
      // (and marked it): back to the changed list, where it looks again.
      block->status &= ~(kBlockReassigned | kBlockInFlush);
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
  if (block->status & kBlockChanged) uncount_changed(kc);
  unlink_from_list(block);
  release_queue(&block->save_waiters);
  if (has_request) unreg_request(kc, block, false);
  assert(block->requests == 0 && !block->lru_prev);
  if (block->temperature == kBlockWarm) kc->warm_blocks--;
  block->temperature = kBlockCold;
  block->status = 0;
  block->length = 0;
  block->offset = kc->block_size;
  block->lru_next = kc->free_blocks;
  kc->free_blocks = block;
  kc->blocks_unused++;
  wake_block_waiters(kc);
  return waited;
}

}  // namespace key_cache_chains
