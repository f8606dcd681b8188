// Table-lock manager: read and write locks of the threads of one process
// on shared tables.
//
// Each table has one thr_lock_info; each handle that may lock it has one
// thr_lock_data (a request).  A request is idle (type TL_UNLOCK, in no
// queue), waiting (in read_wait or write_wait, `cond` set), granted (in
// read or write, `cond` null) or, for TL_WRITE_DELAYED, queued in
// write_wait while its thread goes on without waiting.
//
// Invariants:
//   * Every queue change happens under the lock's mutex.
//   * A waiting thread sleeps on its own suspend condition (wz_thread_var)
//     with the lock's mutex; a releaser grants a request by clearing its
//     `cond` and signalling the condition, so the woken thread tells a grant
//     from a spurious wake-up by `cond`.  Every thread that requests locks
//     must have its runtime record (wz_thread_init).
//   * The order of the type numbers matters: types 1-4 read, 5-11 write.
//   * Every lock is on thr_lock_thread_list (guarded by THR_LOCK_lock) from
//     thr_lock_init to thr_lock_delete.
//
// Built by: runtime/thr_lock.cc.  Tested by: tests/runtime/thr_lock_test.cc.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/wz_base.h"
#include "runtime/wz_list.h"

enum thr_lock_type : int {
  TL_UNLOCK = 0,
  TL_READ = 1,
  TL_READ_WITH_SHARED_LOCKS = 2,
  TL_READ_HIGH_PRIORITY = 3,
  TL_READ_NO_INSERT = 4,  // no concurrent inserts while held
  TL_WRITE_ALLOW_WRITE = 5,
  TL_WRITE_ALLOW_READ = 6,
  TL_WRITE_CONCURRENT_INSERT = 7,
  TL_WRITE_DELAYED = 8,
  TL_WRITE_LOW_PRIORITY = 9,
  TL_WRITE = 10,
  TL_WRITE_ONLY = 11,  // set by an abort: every later request is refused
};

struct thr_lock_data;

// A queue of requests.  `last` is the address of the last element's
// `next`, or of `head` when the queue is empty.
struct thr_lock_queue {
  thr_lock_data* head;
  thr_lock_data** last;
};

struct thr_lock_info {
  wz_list list;           // node of thr_lock_thread_list; data is this lock
  pthread_mutex_t mutex;  // guards the record and every request on it
  thr_lock_queue read_wait, read, write_wait, write;
  uint32_t successive_writes;  // writers granted in a row while readers waited
  uint32_t no_insert_readers;  // granted TL_READ_NO_INSERT requests
  // Optional operations of the lock's owner, called with a request's
  // status_param.
  void (*status_get)(void* param);
  void (*status_copy)(void* to, void* from);
  void (*status_update)(void* param);
  int (*status_check)(void* param);
};

struct thr_lock_data {
  pthread_t owner;        // the requesting thread
  thr_lock_data* next;
  thr_lock_data** prev;   // address of the predecessor's `next`, or of the queue head
  thr_lock_info* lock;
  pthread_cond_t* cond;   // while waiting: the condition slept on; null once granted
  thr_lock_type type;
  uint32_t owner_id;      // the thread's runtime id (wz_thread_id)
  void* status_param;
  void* debug_param;      // not used by the manager
};

// Limit of successive_writes before waiting readers are let in (all ones).
extern uint32_t max_write_lock_count;
// The type a TL_WRITE_CONCURRENT_INSERT request takes on a lock without
// status_check (TL_WRITE).
extern thr_lock_type thr_upgraded_concurrent_insert_lock;
// Requests granted at once and after waiting.
extern std::atomic<uint32_t> locks_immediate;
extern std::atomic<uint32_t> locks_waited;
extern uint8_t thr_lock_inited;
// Every lock of the process, newest first.
extern wz_list* thr_lock_thread_list;

int init_thr_lock();
void thr_lock_init(thr_lock_info* lock);
void thr_lock_delete(thr_lock_info* lock);
// Makes an idle request of the calling thread on lock.
void thr_lock_data_init(thr_lock_info* lock, thr_lock_data* data, void* status_param);

// 0 when granted (at once or after waiting); 1 when refused or aborted (the
// request is then idle).
int thr_lock(thr_lock_data* data, thr_lock_type type);
// Releases a granted request (or takes out a delayed writer that has not
// run) and wakes the requests that may now run.  An idle request is left
// alone.
void thr_unlock(thr_lock_data* data);
// Locks every request with its own type, in one global order (by lock
// address, higher type first on one lock).  0, or 1 after releasing those
// already taken.
int thr_multi_lock(thr_lock_data** data, uint32_t count);
void thr_multi_unlock(thr_lock_data** data, uint32_t count);
// Turns a delayed or weaker write request into TL_WRITE, waiting for the
// granted readers.  0 granted, 1 aborted.
int thr_upgrade_write_delay_lock(thr_lock_data* data);
// Lets waiting readers run before the granted writer goes on.  0, or the
// upgrade's result.
int thr_reschedule_write_lock(thr_lock_data* data);
// Refuses every waiting request; the granted writer becomes TL_WRITE_ONLY.
void thr_abort_locks(thr_lock_info* lock);
// Refuses the waiting requests of one thread; the requests that waited
// behind them are granted when nothing else holds them back.
void thr_abort_locks_for_thread(thr_lock_info* lock, pthread_t thread);
// Prints every lock and its queues on standard output.
void thr_print_locks();
