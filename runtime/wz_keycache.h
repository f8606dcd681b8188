// The key cache: blocks of index files kept in memory for the table engine.
//
// A cache maps (file descriptor, block-aligned file position) to a block
// buffer through a hash table.  Blocks that no request holds sit in one ring
// ordered by last use; per file (descriptor & 127) the cache keeps a list of
// changed blocks and a list of clean ones.  Several threads may share a cache:
// one mutex guards every field, disk I/O happens outside it, and a thread
// that must wait sleeps on the suspend condition of its own wz_thread_var
// (so every thread that shares a cache must have called wz_thread_init).
//
// Invariants:
//   * Changed data reaches the file only through a victim's write-back, a
//     flush, or the write-through of key_cache_write without the delay flag.
//     end_key_cache discards changed blocks: flush first.
//   * A flush or a victim write-back writes exactly a block's valid range
//     [offset, length): bytes that were read from the file or copied from a
//     caller, never bytes of an earlier page.  After a short read the rest of
//     the block buffer is zeroed.
//   * A block whose read failed, or came back shorter than needed, is in
//     error: requests for its page fail (null or 1) until the block is
//     reused or freed, and a write into it changes nothing.
//   * A victim whose write-back fails stays changed on its old page; only
//     the request that needed a block fails.
//   * A flush never drops a change it could not write: a block whose write
//     fails stays changed (also for FLUSH_RELEASE) and the next flush of
//     its file writes it again.  Only FLUSH_IGNORE_CHANGED (and
//     end_key_cache) discard changes, so a caller that gives a file up
//     after a failed flush drops its blocks that way before it closes the
//     descriptor, which a later file may get.
//   * key_cache_read always copies into the caller's buffer.  Only
//     key_cache_lend hands out a block buffer, pinned by the request it
//     keeps registered (the block is neither reassigned nor freed) until
//     key_cache_end_loan: no pointer into a block outlives its loan.  A
//     loan counts, orders and reads exactly as a read that copies at the
//     moment the loan ends.
//   * A range whose end lies beyond 4 GiB (the formats' 32-bit positions) is
//     refused with wz_errno EFBIG.
//   * The four statistics are exact under threads: they change under the
//     mutex, or with atomic additions while the cache is not set up.
//   * A cache that is not set up (or not usable) reads and writes the file
//     directly.
//   * A resize makes the cache unusable only once every changed block has
//     reached the file, those that a flush or a victim's write-back of
//     another thread holds at that moment included: no write let through
//     to the file can be overtaken by older bytes of a block.  A resize
//     that cannot write them all leaves the cache usable with them.
//
// Built by: runtime/keycache.cc, runtime/keycache_chains.cc,
// runtime/keycache_flush.cc, runtime/keycache_setup.cc.  Tested by:
// tests/runtime/keycache_test.cc, tests/runtime/keycache_threads_test.cc,
// tests/runtime/keycache_lend_test.cc, tests/runtime/keycache_ring_test.cc.
// Measured by: bench/keycache_bench.cc.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "runtime/wz_base.h"

struct wz_thread_var;
struct key_cache_block;      // one block record (private to the cache)
struct key_cache_hash_link;  // one cached or requested page (private to the cache)

// A ring of waiting threads linked through their wz_thread_var's `next` and
// `prev`; the first waiter is the successor of the last.
struct key_cache_wait_queue {
  wz_thread_var* last_thread;
};

enum key_cache_flush_type : int {
  FLUSH_KEEP = 0,            // write changed blocks and keep them
  FLUSH_RELEASE = 1,         // write changed blocks, then drop every block of the file
  FLUSH_IGNORE_CHANGED = 2,  // drop every block of the file, changed ones unwritten
  FLUSH_FORCE_WRITE = 3,     // as keep, even while wz_disable_flush_key_blocks is set
};

// Number of changed and of clean list heads; a file's lists are chosen by
// descriptor & (KEY_CACHE_LISTS - 1).
inline constexpr uint32_t KEY_CACHE_LISTS = 128;

// Allowance per block (one block record, two hash links and 5/4 of a hash
// bucket) used for the first estimate of the block count.
inline constexpr uint32_t KEY_CACHE_BLOCK_OVERHEAD = 121;

struct key_cache {
  uint8_t set_up;    // 1 once the mutex exists; 0 after end_key_cache with clean-up
  uint8_t resizing;  // 1 while resize_key_cache writes out the changed blocks
  uint8_t usable;    // 0: every request goes straight to the file
  uint32_t block_shift;    // log2 of block_size
  uint32_t memory_size;    // memory given at set-up (at most 4 GiB - 1)
  uint32_t block_size;     // bytes per block, a power of two
  uint32_t min_warm;       // warm blocks that must be exceeded before a block may turn hot
  uint32_t age_threshold;  // clock ticks after which the oldest hot block is demoted
  uint64_t clock;          // counts the ends of requests
  uint32_t hash_size;        // hash buckets, a power of two
  int32_t hash_link_count;   // size of the hash-link array
  int32_t hash_links_used;   // links taken from the array so far
  int32_t block_count = -1;  // -1 not set up (or too small), 0 set-up failed, else the count
  uint32_t blocks_used;      // block records taken from the array so far
  uint32_t blocks_unused;    // never-used blocks plus blocks on free_blocks
  uint32_t blocks_changed;   // blocks holding changes not yet written
  uint32_t warm_blocks;      // blocks whose temperature is warm
  uint32_t users;            // requests and flushes in progress
  key_cache_hash_link** hash_table;
  key_cache_hash_link* hash_links;
  key_cache_hash_link* free_hash_links;  // chained through `next`
  key_cache_block* free_blocks;          // chained through `lru_next`
  key_cache_block* blocks;               // block_count records
  uchar* buffers;                        // block_count * block_size bytes
  key_cache_block* lru_last;             // newest warm block (warm insertion point), or null
  key_cache_block* hot_last;             // newest hot block (hot insertion point), or null
  pthread_mutex_t lock;
  key_cache_wait_queue resize_waiters;
  key_cache_wait_queue hash_link_waiters;
  key_cache_wait_queue block_waiters;
  key_cache_block* changed_lists[KEY_CACHE_LISTS];
  key_cache_block* clean_lists[KEY_CACHE_LISTS];
  // Statistics; while other threads use a set-up cache, read them under `lock`.
  uint32_t dirty_total;     // a second count of changed blocks, cleared by the reset
  uint32_t write_requests;  // block writes asked for
  uint32_t writes;          // disk writes made
  uint32_t read_requests;   // block reads asked for
  uint32_t reads;           // requests that found no block for their page (or went to the file)
  uint32_t blocks_in_use;   // block_count when positive, else 0
};

// The program's cache: dflt_key_cache points at dflt_key_cache_var.
extern key_cache dflt_key_cache_var;
extern key_cache* dflt_key_cache;
// Non-zero: flushes of type FLUSH_KEEP do nothing.
extern uint8_t wz_disable_flush_key_blocks;

// Sets the cache up.  Returns the number of blocks; 0 when the cache
// already has blocks (nothing changes) or when no memory could be had
// (wz_errno 12); -1 when fewer than 8 blocks would fit (the cache is then
// not usable).  Limits are percentages of the block count; 0 picks the
// defaults (no block ever turns hot; the age threshold is the block count).
int init_key_cache(key_cache* cache, uint32_t block_size, size_t memory, uint32_t division_limit,
                   uint32_t age_threshold);
// Writes out and drops every changed block, then sets the cache up again
// with the new sizes.  Returns the new block count; 0 when writing out
// failed for a file (every other file is still written out, and the cache
// stays set up as it was, usable, the blocks not written still changed);
// the current count when the cache is not set up or the sizes are
// unchanged (then only the limits change).  A delayed write still in
// progress once the changed blocks are out is written through.
int resize_key_cache(key_cache* cache, uint32_t block_size, size_t memory,
                     uint32_t division_limit, uint32_t age_threshold);
// A zero argument leaves its limit unchanged.
void change_key_cache_param(key_cache* cache, uint32_t division_limit, uint32_t age_threshold);
// Frees the blocks (changed ones are not written); with clean_up also the
// mutex.  Harmless on a cache that was never set up or is already ended.
void end_key_cache(key_cache* cache, bool clean_up);

// Copies `length` bytes of the file from `position` into buffer.  Returns
// buffer, or null on a read error (wz_errno: the system's, -1 for a page
// shorter than the range, EFBIG for a range past 4 GiB).  block_length and
// return_buffer are accepted for the engine's calls and ignored.
uchar* key_cache_read(key_cache* cache, int file, wz_off_t position, int level, uchar* buffer,
                      size_t length, uint32_t block_length, int return_buffer);
// A block lent to a reader: set by key_cache_lend, ended by
// key_cache_end_loan (harmless on a loan that holds no block).
struct key_cache_loan {
  key_cache* cache;
  key_cache_block* block;  // null: nothing lent
};
// Returns `length` bytes of the file from `position` where they lie in the
// cache when the range lies in one block of a usable cache: the block stays
// pinned by this request until key_cache_end_loan, which ends the request
// (the ring, the clock and the counters then change as at the end of a
// read).  The bytes must only be read.  Any other range is read into buffer
// as key_cache_read does (the loan then holds nothing) and buffer is
// returned.  Null on a read error, with nothing lent.  The thread should
// end the loan before it asks the cache for anything else: a held block is
// out of the ring, as a read's block is while it is copied.
const uchar* key_cache_lend(key_cache* cache, int file, wz_off_t position, int level,
                            uchar* buffer, size_t length, key_cache_loan* loan);
void key_cache_end_loan(key_cache_loan* loan);
// Puts bytes into the cache as if they had been read from the file; pages
// already cached are left alone.  Returns 0, or 1 when a block is in error.
int key_cache_insert(key_cache* cache, int file, wz_off_t position, int level,
                     const uchar* data, size_t length);
// Writes a range.  Without delay the file is written first (a failure
// returns 1 and leaves the cache untouched); with it the bytes stay in the
// cache until a flush or a victim write-back.  Returns 0, or 1.
int key_cache_write(key_cache* cache, int file, wz_off_t position, int level, const uchar* data,
                    size_t length, uint32_t block_length, int delay);
// Writes out and/or drops a file's blocks.  Returns 0, or 1 when a block
// could not be written; errno then holds the first write error (or -1),
// and the blocks not written stay changed, whatever the type.
int flush_key_blocks(key_cache* cache, int file, key_cache_flush_type type);
// Zeroes dirty_total and the four statistics of a set-up cache; returns 0.
int reset_key_cache_counters(const char* name, key_cache* cache);
