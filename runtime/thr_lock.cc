// Table-lock manager: requests, releases, upgrades, aborts and the
// print-out.
#include <pthread.h>

#include <cstdio>

#include "runtime/wz_sys.h"
#include "runtime/wz_thr_lock.h"

// Grants table locks from four queues per lock: granted readers and writers, and those waiting,
// all guarded by the lock's mutex. thr_lock passes a request to request_read or request_write,
// which grants it, refuses it or sleeps in wait_for_lock. Releases call wake_up_waiters to move
// waiting requests over. A set cond marks a request as waiting; once cleared, the request is
// granted, or refused if its type is TL_UNLOCK. Types are compared by their numeric order, so that
// order is part of the rules.
uint32_t max_write_lock_count = ~0u;
// Replaces TL_WRITE_CONCURRENT_INSERT in request_write when the lock has no status_check to ask.
thr_lock_type thr_upgraded_concurrent_insert_lock = TL_WRITE;
std::atomic<uint32_t> locks_immediate{0};
std::atomic<uint32_t> locks_waited{0};
uint8_t thr_lock_inited = 0;
wz_list* thr_lock_thread_list = nullptr;

namespace {

bool is_read(thr_lock_type type) { return type <= TL_READ_NO_INSERT; }

// `last` is the address of the link that the next append fills, which is head itself in an empty
// queue. A queue thus points into itself and cannot be copied by assignment.
void queue_init(thr_lock_queue* queue) {
  queue->head = nullptr;
  queue->last = &queue->head;
}

void queue_append(thr_lock_queue* queue, thr_lock_data* data) {
  data->next = nullptr;
  data->prev = queue->last;
  *queue->last = data;
  queue->last = &data->next;
}

void queue_push_front(thr_lock_queue* queue, thr_lock_data* data) {
  if ((data->next = queue->head))
    queue->head->prev = &data->next;
  else
    queue->last = &data->next;
  data->prev = &queue->head;
  queue->head = data;
}

// `prev` is the address of the link leading here, head or a neighbour's next, so removal needs no
// search. The queue must be the one that holds the request, because its `last` is corrected when
// the tail goes.
void queue_remove(thr_lock_queue* queue, thr_lock_data* data) {
  if ((*data->prev = data->next))
    data->next->prev = data->prev;
  else
    queue->last = data->prev;
}

// Grants a waiting request: it leaves the wait by seeing `cond` cleared.
void wake(thr_lock_data* data) {
  // The cleared field carries the decision and the signal just wakes the sleeper to look. A
  // delayed writer that is not asleep yet misses the signal but finds cond cleared later.
  pthread_cond_t* cond = data->cond;
  data->cond = nullptr;
  if (cond) pthread_cond_signal(cond);
}

bool same_thread(const thr_lock_data* a, const thr_lock_data* b) {
  return pthread_equal(a->owner, b->owner);
}

// True when the request's thread already holds a read request on the lock.
bool holds_read(const thr_lock_info* lock, const thr_lock_data* data) {
  for (const thr_lock_data* r = lock->read.head; r; r = r->next)
    if (same_thread(r, data)) return true;
  return false;
}

void status_get(thr_lock_info* lock, thr_lock_data* data) {
  if (lock->status_get) lock->status_get(data->status_param);
}

// A TL_WRITE_CONCURRENT_INSERT request that the owner says cannot insert
// concurrently becomes a plain TL_WRITE.
bool checked_to_write(thr_lock_info* lock, thr_lock_data* data) {
  if (data->type == TL_WRITE_CONCURRENT_INSERT && lock->status_check &&
      lock->status_check(data->status_param)) {
    data->type = TL_WRITE;
    return true;
  }
  return false;
}

// Grants every waiting reader.  With `concurrent_insert` (a writer that
// inserts runs beside them) TL_READ_NO_INSERT requests go back to waiting.
void free_all_read_locks(thr_lock_info* lock, bool concurrent_insert) {
  // Needs at least one waiting reader. The whole wait queue is hung onto the end of the granted
  // one, and then the requests that may not run are taken out again.
  thr_lock_data* data = lock->read_wait.head;
  *lock->read.last = data;
  data->prev = lock->read.last;
  lock->read.last = lock->read_wait.last;
  queue_init(&lock->read_wait);
  for (thr_lock_data* next; data; data = next) {
    // Saved first, because queue_append clears data->next.
    next = data->next;
    if (data->type == TL_READ_NO_INSERT) {
      if (concurrent_insert) {
        queue_remove(&lock->read, data);
        queue_append(&lock->read_wait, data);
        continue;
      }
      lock->no_insert_readers++;
    }
    wake(data);
  }
  // Readers sent back have not had their turn, so the run of writes counts on until none is left
  // waiting.
  if (!lock->read_wait.head) lock->successive_writes = 0;
}

// Grants the first waiting writer, and the TL_WRITE_ALLOW_WRITE requests
// queued right behind a TL_WRITE_ALLOW_WRITE one.  Returns the last writer
// granted.
thr_lock_data* grant_waiting_writers(thr_lock_info* lock) {
  // Needs a waiting writer. From a queue of TL_WRITE_ALLOW_WRITE twice and then TL_WRITE, the
  // first two are granted. checked_to_write may change a type on the way, so callers must judge by
  // the request returned.
  thr_lock_data* data = lock->write_wait.head;
  for (;;) {
    queue_remove(&lock->write_wait, data);
    queue_append(&lock->write, data);
    checked_to_write(lock, data);
    wake(data);
    thr_lock_data* next = lock->write_wait.head;
    if (data->type != TL_WRITE_ALLOW_WRITE || !next || next->type != TL_WRITE_ALLOW_WRITE)
      return data;
    data = next;
  }
}

bool lets_insert_beside_readers(thr_lock_type type) {
  return type == TL_WRITE_ALLOW_WRITE || type == TL_WRITE_CONCURRENT_INSERT;
}

// After a release: grants what may run now.  Called with the mutex held.
void wake_up_waiters(thr_lock_info* lock) {
  // A writer still holds the lock; its own release comes through here again.
  if (lock->write.head) return;
  thr_lock_data* writer = lock->write_wait.head;
  thr_lock_data* reader = lock->read_wait.head;
  if (!lock->read.head) {
    // A waiting writer normally goes before waiting readers. A low-priority one steps back if the
    // first waiting reader is at least TL_READ_HIGH_PRIORITY.
    bool yields = writer && writer->type == TL_WRITE_LOW_PRIORITY && reader &&
                  reader->type >= TL_READ_HIGH_PRIORITY;
    if (writer && !yields) {
      // Keeps a stream of writers from shutting readers out. The old value is compared, so with a
      // maximum of 1 two grants pass at 0 and 1, and the third attempt sees 2 and lets the waiting
      // readers go first.
      if (lock->successive_writes++ > max_write_lock_count) {
        lock->successive_writes = 0;
        if (reader) {
          free_all_read_locks(lock, false);
          return;
        }
      }
      thr_lock_data* last = grant_waiting_writers(lock);
      // From this type upwards a writer excludes readers; below it the waiting readers may start
      // beside it.
      if (last->type >= TL_WRITE_LOW_PRIORITY) return;
      if (lock->read_wait.head)
        free_all_read_locks(lock, lets_insert_beside_readers(last->type));
    } else if (reader) {
      free_all_read_locks(lock, false);
    }
    return;
  }
  // Readers are active here. An inserting writer must also wait until no TL_READ_NO_INSERT reader
  // is left.
  if (writer && writer->type <= TL_WRITE_DELAYED &&
      (!lets_insert_beside_readers(writer->type) || lock->no_insert_readers == 0)) {
    // Writers that tolerate readers start beside the granted ones.
    if (checked_to_write(lock, writer)) {
      // The writer has just become a TL_WRITE and cannot join the active readers, so it stays
      // queued and the waiting readers go ahead.
      if (reader) free_all_read_locks(lock, false);
      return;
    }
    thr_lock_data* last = grant_waiting_writers(lock);
    if (lock->read_wait.head)
      free_all_read_locks(lock, lets_insert_beside_readers(last->type));
    return;
  }
  // Waiting readers stay behind a waiting writer, or new readers could keep it out for good.
  if (!writer && reader) free_all_read_locks(lock, false);
}

// Sleeps until the request is granted or refused.  A request not yet in
// `queue` is appended and also gives up when the thread's abort flag is
// set.  Called with the mutex held; releases it.
int wait_for_lock(thr_lock_queue* queue, thr_lock_data* data, bool in_queue) {
  wz_thread_var* thread = _wz_thread_var();
  pthread_cond_t* cond = &thread->suspend;
  thr_lock_info* lock = data->lock;
  if (!in_queue) queue_append(queue, data);
  {
    // Records what the thread is about to sleep on, under the thread's own mutex; the end of the
    // function clears it the same way.
    wz_mutex_guard own(&thread->mutex);
    thread->current_mutex = &lock->mutex;
    thread->current_cond = cond;
  }
  // Set while the lock's mutex is held, so a grant cannot slip in between this and the wait, which
  // releases the mutex as it goes to sleep.
  data->cond = cond;

  // Loops over spurious wake-ups and over signals meant for another lock
  // of the same thread: only a cleared `cond` ends the wait.
  while (data->cond == cond && (in_queue || !thread->abort.load()))
    pthread_cond_wait(cond, &lock->mutex);

  int result;
  // The request was moved to its granted queue by the thread that woke it. The status is fetched
  // here, by the owner itself.
  if (!data->cond && data->type != TL_UNLOCK) {
    locks_waited++;
    status_get(lock, data);
    result = 0;
  } else {
    if (data->cond) {
      // It left the queue by its own abort: what waited behind it may run.
      queue_remove(queue, data);
      data->cond = nullptr;
      wake_up_waiters(lock);
    }
    // A refused request comes here with cond cleared and is off the queue already, so no removal
    // is needed.
    data->type = TL_UNLOCK;
    result = 1;
  }
  pthread_mutex_unlock(&lock->mutex);

  wz_mutex_guard own(&thread->mutex);
  thread->current_mutex = nullptr;
  thread->current_cond = nullptr;
  return result;
}

// Like grant and wait_for_lock, takes over the held mutex and releases it, so the request
// functions can return the result directly without unlocking.
int refuse(thr_lock_info* lock, thr_lock_data* data) {
  data->type = TL_UNLOCK;
  pthread_mutex_unlock(&lock->mutex);
  return 1;
}

int grant(thr_lock_info* lock, thr_lock_queue* queue, thr_lock_data* data) {
  queue_append(queue, data);
  status_get(lock, data);
  if (data->type == TL_READ_NO_INSERT) lock->no_insert_readers++;
  locks_immediate++;
  pthread_mutex_unlock(&lock->mutex);
  return 0;
}

int request_read(thr_lock_info* lock, thr_lock_data* data) {
  const thr_lock_type type = data->type;
  if (thr_lock_data* writer = lock->write.head) {
    // A thread may read beside its own write, since waiting for itself would never end. Otherwise
    // the writer must tolerate readers, and a TL_READ_NO_INSERT request gets past it only with
    // TL_WRITE_ALLOW_WRITE or TL_WRITE_DELAYED.
    if (same_thread(writer, data) ||
        (writer->type <= TL_WRITE_DELAYED &&
         (type <= TL_READ_HIGH_PRIORITY || writer->type == TL_WRITE_ALLOW_WRITE ||
          writer->type == TL_WRITE_DELAYED)))
      return grant(lock, &lock->read, data);
    // This type marks a lock whose waiters were aborted, so newcomers are turned away instead of
    // queued.
    if (writer->type == TL_WRITE_ONLY) return refuse(lock, data);
    return wait_for_lock(&lock->read_wait, data, false);
  }
  thr_lock_data* waiting = lock->write_wait.head;
  // A waiting full write holds back new readers. A thread that already reads must get through: the
  // writer waits for its first read, so making the second one wait would block both.
  if (waiting && waiting->type >= TL_WRITE && type != TL_READ_HIGH_PRIORITY &&
      !holds_read(lock, data))
    return wait_for_lock(&lock->read_wait, data, false);
  return grant(lock, &lock->read, data);
}

bool allow_read_waiting(const thr_lock_info* lock) {
  for (const thr_lock_data* w = lock->write_wait.head; w; w = w->next)
    if (w->type == TL_WRITE_ALLOW_READ) return true;
  return false;
}

int request_write(thr_lock_info* lock, thr_lock_data* data) {
  thr_lock_data* writer = lock->write.head;
  if (data->type == TL_WRITE_DELAYED) {
    if (writer && writer->type == TL_WRITE_ONLY) return refuse(lock, data);
    // A TL_WRITE_ALLOW_READ writer, active or waiting, makes a delayed request wait its turn like
    // other writes.
    bool ordinary = (writer && writer->type == TL_WRITE_ALLOW_READ) || allow_read_waiting(lock);
    if (!ordinary && (writer || lock->read.head)) {
      // Queued, but the thread goes on; it waits later, in
      // thr_upgrade_write_delay_lock.
      queue_append(&lock->write_wait, data);
      // A set cond marks the request as still queued although its thread runs on; thr_unlock and
      // the later upgrade tell by it which queue holds the request.
      data->cond = &_wz_thread_var()->suspend;
      status_get(lock, data);
      locks_immediate++;
      pthread_mutex_unlock(&lock->mutex);
      return 0;
    }
  } else if (data->type == TL_WRITE_CONCURRENT_INSERT && !lock->status_check) {
    data->type = thr_upgraded_concurrent_insert_lock;
  }

  if (writer) {
    if (writer->type == TL_WRITE_ONLY) return refuse(lock, data);
    // A thread's second write joins its first. Otherwise two TL_WRITE_ALLOW_WRITE requests may run
    // together, but a newcomer does not overtake writers already waiting.
    if (same_thread(writer, data) ||
        (data->type == TL_WRITE_ALLOW_WRITE && writer->type == TL_WRITE_ALLOW_WRITE &&
         !lock->write_wait.head))
      return grant(lock, &lock->write, data);
    return wait_for_lock(&lock->write_wait, data, false);
  }
  // No writer is active, but others are queued, and going straight on would jump the queue.
  if (lock->write_wait.head) return wait_for_lock(&lock->write_wait, data, false);
  // Asked before the readers are considered, because a request turned into TL_WRITE can no longer
  // run beside them.
  checked_to_write(lock, data);
  if (!lock->read.head) return grant(lock, &lock->write, data);
  switch (data->type) {
    case TL_WRITE_ALLOW_WRITE:
    case TL_WRITE_CONCURRENT_INSERT:
      if (lock->no_insert_readers == 0) return grant(lock, &lock->write, data);
      return wait_for_lock(&lock->write_wait, data, false);
    case TL_WRITE_ALLOW_READ:
    case TL_WRITE_DELAYED:
      return grant(lock, &lock->write, data);
    default:
      return wait_for_lock(&lock->write_wait, data, false);
  }
}

}  // namespace

int init_thr_lock() {
  thr_lock_inited = 1;
  return 0;
}

void thr_lock_init(thr_lock_info* lock) {
  *lock = thr_lock_info{};
  pthread_mutex_init(&lock->mutex, nullptr);
  queue_init(&lock->read_wait);
  queue_init(&lock->read);
  queue_init(&lock->write_wait);
  queue_init(&lock->write);
  lock->list.data = lock;
  wz_mutex_guard list_lock(&THR_LOCK_lock);
  thr_lock_thread_list = list_add(thr_lock_thread_list, &lock->list);
}

void thr_lock_delete(thr_lock_info* lock) {
  // Off the list first, so that the print-out never takes a destroyed mutex.
  {
    wz_mutex_guard list_lock(&THR_LOCK_lock);
    thr_lock_thread_list = list_delete(thr_lock_thread_list, &lock->list);
  }
  pthread_mutex_destroy(&lock->mutex);
}

void thr_lock_data_init(thr_lock_info* lock, thr_lock_data* data, void* status_param) {
  *data = thr_lock_data{};
  data->lock = lock;
  data->type = TL_UNLOCK;
  data->owner = pthread_self();
  data->owner_id = wz_thread_id();
  data->status_param = status_param;
}

// Returns 0 when granted and 1 when refused or aborted, with the type then set to TL_UNLOCK. A
// TL_WRITE_DELAYED request can return 0 while still queued and must go through
// thr_upgrade_write_delay_lock before it counts as a full write.
int thr_lock(thr_lock_data* data, thr_lock_type type) {
  thr_lock_info* lock = data->lock;
  data->next = nullptr;
  data->cond = nullptr;
  data->type = type;
  data->owner = pthread_self();
  data->owner_id = wz_thread_id();
  pthread_mutex_lock(&lock->mutex);
  if (is_read(type)) return request_read(lock, data);
  return request_write(lock, data);
}

void thr_unlock(thr_lock_data* data) {
  thr_lock_info* lock = data->lock;
  wz_mutex_guard guard(&lock->mutex);
  const thr_lock_type type = data->type;
  if (type == TL_UNLOCK) return;  // idle, or already taken out by an abort
  if (is_read(type))
    queue_remove(&lock->read, data);
  else if (type == TL_WRITE_DELAYED && data->cond)
    queue_remove(&lock->write_wait, data);
  else
    queue_remove(&lock->write, data);
  data->cond = nullptr;
  // Done before the waiters are woken, so that the next holder is granted the lock after the
  // status has been updated.
  if (type >= TL_WRITE_CONCURRENT_INSERT && lock->status_update)
    lock->status_update(data->status_param);
  if (type == TL_READ_NO_INSERT) lock->no_insert_readers--;
  data->type = TL_UNLOCK;
  wake_up_waiters(lock);
}

namespace {

// The type is far smaller than a lock structure, so subtracting it cannot mix up two locks. For a
// lock at 0x1000, type 10 gives 0xff6 and type 3 gives 0xffd, so type 10 comes first. A thread
// thus writes before it reads on the same lock; the other way round its write could wait for its
// own read.
uintptr_t sort_key(const thr_lock_data* data) {
  return reinterpret_cast<uintptr_t>(data->lock) - static_cast<uintptr_t>(data->type);
}

// Insertion sort by lock address, the higher type first on one lock: every
// thread takes its locks in one global order.
void sort_locks(thr_lock_data** data, uint32_t count) {
  for (uint32_t i = 1; i < count; i++) {
    thr_lock_data* item = data[i];
    uint32_t j = i;
    for (; j > 0 && sort_key(data[j - 1]) > sort_key(item); j--) data[j] = data[j - 1];
    data[j] = item;
  }
}

// Several requests of one thread on one table share one status: the
// reads take the status of the write before them (or of the first read),
// an earlier write that of the later one.
void copy_statuses(thr_lock_data** data, uint32_t count) {
  uint32_t last = count - 1;
  // Runs backwards over the sorted array. For a write and two reads on one lock, the inner loop
  // moves pos from the first read to the write, and both reads then take the write's status.
  for (uint32_t pos = count - 1; pos-- > 0;) {
    thr_lock_data* later = data[last];
    thr_lock_info* lock = later->lock;
    if (data[pos]->lock != lock || !lock->status_copy) {
      last = pos;
      continue;
    }
    if (is_read(later->type)) {
      while (is_read(data[pos]->type) && pos > 0 && data[pos - 1]->lock == lock) pos--;
      for (uint32_t run = pos + 1; run <= last; run++)
        lock->status_copy(data[run]->status_param, data[pos]->status_param);
      last = pos;
    } else {
      lock->status_copy(data[pos]->status_param, later->status_param);
    }
  }
}

}  // namespace

int thr_multi_lock(thr_lock_data** data, uint32_t count) {
  if (count > 1) sort_locks(data, count);
  for (uint32_t i = 0; i < count; i++) {
    if (thr_lock(data[i], data[i]->type)) {
      // Gives back the i locks taken so far. The one that failed is TL_UNLOCK already and needs no
      // release.
      thr_multi_unlock(data, i);
      return 1;
    }
  }
  if (count > 1) copy_statuses(data, count);
  return 0;
}

void thr_multi_unlock(thr_lock_data** data, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (data[i]->type != TL_UNLOCK) thr_unlock(data[i]);
}

int thr_upgrade_write_delay_lock(thr_lock_data* data) {
  thr_lock_info* lock = data->lock;
  pthread_mutex_lock(&lock->mutex);
  // TL_UNLOCK means that the request was aborted in the meantime, which returns 1. A type this
  // high is already a full write, which returns 0.
  if (data->type == TL_UNLOCK || data->type >= TL_WRITE_LOW_PRIORITY) {
    int result = data->type == TL_UNLOCK;
    pthread_mutex_unlock(&lock->mutex);
    return result;
  }
  data->type = TL_WRITE;
  // A cleared cond means that the delayed write already sits in the granted queue; without readers
  // beside it, the change of type is enough.
  if (!data->cond) {  // granted
    if (!lock->read.head) {
      status_get(lock, data);
      pthread_mutex_unlock(&lock->mutex);
      return 0;
    }
    // Readers are still active, so the request goes back to waiting, at the front so that no other
    // writer gets ahead of it. As a waiting TL_WRITE it also holds back ordinary new readers.
    queue_remove(&lock->write, data);
    queue_push_front(&lock->write_wait, data);
  }
  return wait_for_lock(&lock->write_wait, data, true);
}

// Lets waiting readers in between two stretches of writing and takes the lock back. The caller
// must hold the write lock; a result of 1 means that it was lost to an abort.
int thr_reschedule_write_lock(thr_lock_data* data) {
  thr_lock_info* lock = data->lock;
  {
    wz_mutex_guard guard(&lock->mutex);
    if (!lock->read_wait.head) return 0;
    // The upgrade at the end returns at once for a full write, so the type has to drop to the
    // delayed one first.
    data->type = TL_WRITE_DELAYED;
    if (lock->status_update) lock->status_update(data->status_param);
    queue_remove(&lock->write, data);
    queue_push_front(&lock->write_wait, data);
    // Tells the upgrade that the request is queued. With a null cond it would count as granted and
    // be taken off the wrong queue.
    data->cond = &_wz_thread_var()->suspend;
    free_all_read_locks(lock, false);
  }
  return thr_upgrade_write_delay_lock(data);
}

namespace {

void refuse_waiting(thr_lock_data* data) {
  data->type = TL_UNLOCK;
  wake(data);
}

}  // namespace

// Refuses the waiting requests and leaves the granted ones alone. A delayed writer that is not
// asleep is refused too and learns it from its upgrade, which returns 1.
void thr_abort_locks(thr_lock_info* lock) {
  wz_mutex_guard guard(&lock->mutex);
  for (thr_lock_data *data = lock->read_wait.head, *next; data; data = next) {
    next = data->next;
    refuse_waiting(data);
  }
  for (thr_lock_data *data = lock->write_wait.head, *next; data; data = next) {
    next = data->next;
    refuse_waiting(data);
  }
  // The refused requests are dropped in one go. Their threads cannot look before the mutex is
  // released.
  queue_init(&lock->read_wait);
  queue_init(&lock->write_wait);
  // From now on request_read and request_write refuse newcomers from other threads until this
  // writer is gone.
  if (lock->write.head) lock->write.head->type = TL_WRITE_ONLY;
}

// Takes back what the thread is waiting for on this lock, in both wait queues; locks it already
// holds stay.
void thr_abort_locks_for_thread(thr_lock_info* lock, pthread_t thread) {
  wz_mutex_guard guard(&lock->mutex);
  bool removed = false;
  for (thr_lock_queue* queue : {&lock->read_wait, &lock->write_wait}) {
    for (thr_lock_data *data = queue->head, *next; data; data = next) {
      next = data->next;
      if (!pthread_equal(data->owner, thread)) continue;
      queue_remove(queue, data);
      refuse_waiting(data);
      removed = true;
    }
  }
  // Requests that waited behind the removed ones may run now.
  if (removed) wake_up_waiters(lock);
}

namespace {

// Bounds the locks listed as well as the requests per queue, so the print-out ends even if a
// damaged list runs in a circle.
constexpr int kMaxPrinted = 100;

void print_queue(const char* name, const thr_lock_queue* queue) {
  if (!queue->head) return;
  printf("%-10s: ", name);
  thr_lock_data* const* prev = &queue->head;
  const thr_lock_data* data = queue->head;
  for (int count = 0; data && count < kMaxPrinted; count++, data = data->next) {
    printf("0x%lx (%lu:%d); ", reinterpret_cast<unsigned long>(data),
           static_cast<unsigned long>(data->owner_id), static_cast<int>(data->type));
    if (data->prev != prev) printf("\nWarning: prev didn't point at previous lock\n");
    prev = &data->next;
  }
  printf("\n");
  // Only a queue walked to its end tells where `last` must point.
  if (!data && prev != queue->last) printf("Warning: last didn't point at last lock\n");
}

}  // namespace

void thr_print_locks() {
  wz_mutex_guard list_lock(&THR_LOCK_lock);
  printf("Current locks:\n");
  int count = 0;
  for (wz_list* node = thr_lock_thread_list; node && count++ < kMaxPrinted; node = node->next) {
    thr_lock_info* lock = static_cast<thr_lock_info*>(node->data);
    wz_mutex_guard guard(&lock->mutex);
    printf("lock: 0x%lx:", reinterpret_cast<unsigned long>(lock));
    // Waiting requests with no holder have no release ahead that would wake them, so this state is
    // flagged.
    if ((lock->write_wait.head || lock->read_wait.head) && !lock->read.head && !lock->write.head)
      printf(" WARNING: ");
    if (lock->write.head) printf(" write");
    if (lock->write_wait.head) printf(" write_wait");
    if (lock->read.head) printf(" read");
    if (lock->read_wait.head) printf(" read_wait");
    printf("\n");
    print_queue("write", &lock->write);
    print_queue("write_wait", &lock->write_wait);
    print_queue("read", &lock->read);
    print_queue("read_wait", &lock->read_wait);
    printf("\n");
  }
  fflush(stdout);
}
