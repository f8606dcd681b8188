// The external key sort: all keys of one index, sorted, handed in order to
// a write callback.  It knows nothing of tables: the caller gives the key
// length, an upper bound of the number of keys and its callbacks.
//
// Keys that fit in the sort buffer are sorted there (qsort2 on an array of
// pointers to them) and written out.  Otherwise the buffer is sorted and
// spilled as a run, again and again, into an anonymous temporary file; the
// runs are merged 15 at a time between two such files while more than 31
// are left, then all at once through a priority queue (wz_queue) into the
// write callback.
//
// Memory:
//   * The sort buffer's size decides the keys per buffer and the capacity of
//     the run array (sort_buffer_keys).  That sizing counts a key's pointer
//     as 4 bytes and a run as 24 bytes, so the counts printed and the runs
//     written do not depend on the machine; the allocations take native
//     sizes: keys x (sizeof(uchar*) + key length) bytes for the key array
//     (one allocation: the pointers, then the key slots) and runs x
//     sizeof(merge_run) for the run array.  Everything is sized in 64 bits,
//     so no product wraps into an undersized allocation.
//   * During merges the whole key array is raw memory for the runs' keys:
//     (key length + 4) x keys per buffer / key length keys of it, which the
//     native allocation always holds.  Each run of a merge owns an equal
//     share of it, at least one key; a run that runs dry gives its share to
//     a neighbour.
//   * Runs are written through one buffer of kRunWriteBuffer bytes; nothing
//     is allocated per key or per run.
//
// Temporary files come from mkstemp (create_temp_file) and are unlinked at
// once, so they vanish when closed, whatever happens to the process.  Run
// positions are 64-bit: a spill of stripped keys may pass 4 GiB.
//
// Key order is the caller's key_cmp on pointers to key pointers (the
// elements of the pointer array and the key field of merge_run), given to
// qsort2 and to the queue alike.
//
// Built by: programs/torvane/sort_keys.cc.  Tested by:
// tests/torvane/sort_keys_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "programs/torvane/torvane.h"
#include "runtime/wz_base.h"
#include "runtime/wz_sort.h"

// What the caller gives the sort.
struct key_sort_param {
  uint32_t key_length;  // bytes of one key (fixed)
  uint32_t max_keys;    // upper bound of the number of keys key_read gives
  // Order of two keys, given pointers to their pointers (and arg).
  qsort2_cmp key_cmp;
  // The next key into the buffer: 0 a key, negative no more keys, positive
  // an error (the sort fails).
  int (*key_read)(void* arg, uchar* key);
  // The next key in sorted order; non-zero stops the sort with failure.
  int (*key_write)(void* arg, const uchar* key);
  // Called once before the first key_read.
  void (*lock_in_memory)();
  void* arg;         // the caller's, handed to every callback
  torvane_job* job;  // where the sort's messages go (its streams, print_error)
};

// The smallest sort buffer: a smaller size is raised to it, and it is the
// last size tried when allocations fail.
inline constexpr uint64_t kMinSortBuffer = 4088;

// Sorts every key key_read gives and hands them to key_write in order,
// using at most about sort_buffer_size bytes for keys.  Unless no_messages,
// prints its progress lines on the job's standard output:
//   "  - Searching for keys, allocating buffer for %d keys\n"
//   "  - Dumping %lu keys\n"                 (all keys fitted)
//   "  - Merging %lu keys\n"                 (more than 31 runs)
//   "  - Last merge and dumping keys\n"      (runs were written)
// 0, or -1: print_error "Sortbuffer to small" when the buffer cannot hold
// two keys for each run the bound asks for, or when no allocation down to
// kMinSortBuffer bytes succeeds; a failing callback or temporary file
// (reported by the runtime), more keys than max_keys + 1 could spill
// (no message).
int _create_index_by_sort(const key_sort_param* param, bool no_messages,
                          uint32_t sort_buffer_size);

// Keys per buffer and run-array capacity for max_keys keys of key_length
// bytes in `memory` bytes: all of them and one run when (key length + 4) x
// (max keys + 1) < memory; otherwise keys := (memory - runs x 24) / (key
// length + 4) and runs := max keys / (keys - 1) + 1, repeated from one run
// until the run count stops changing.  False when the memory cannot hold
// the runs, or when a buffer would hold fewer than two keys.
bool sort_buffer_keys(uint64_t memory, uint32_t key_length, uint32_t max_keys, uint32_t* keys,
                      uint32_t* runs);

// ---------------------------------------------------------------------------
// The steps of the sort, for their tests.

// One sorted run in a temporary file and its share of the merge memory.
struct merge_run {
  wz_off_t file_pos;        // next unread key in the file
  uint32_t keys_in_file;    // keys of the run not read yet
  uchar* base;              // the run's memory: capacity keys from here
  uchar* key;               // its current key (the queue's key)
  uint32_t keys_in_memory;  // keys left from `key` on
  uint32_t capacity;        // keys its memory holds
};

// A temporary file of runs: written at its end through the sort's write
// buffer, read at any position.
struct run_file {
  int fd = -1;
  wz_off_t end = 0;  // where the next key goes (buffered bytes counted)
};

// One sort in progress.
struct key_sort {
  const key_sort_param* param;
  uint32_t keys;           // keys per buffer
  uchar** sort_keys;       // keys pointers, then keys slots (make_char_array)
  merge_run* runs;         // the run array ...
  uint32_t run_capacity;   // ... and its capacity
  uint32_t last_run;       // index of the last run written (0: none spilled)
  run_file file;           // the runs
  uchar* out;              // the write buffer of run files (kRunWriteBuffer)
  size_t out_used;
};

// Bytes of the write buffer of run files.
inline constexpr size_t kRunWriteBuffer = 65536;

// Steps 2 and 3 of the sort: sizes the buffer for `memory` bytes (raised to
// kMinSortBuffer) and allocates the key array and the run array, trying
// three quarters of the memory after a failed allocation, down to
// kMinSortBuffer.  0, or -1 after print_error "Sortbuffer to small".
int init_key_sort(key_sort* sort, const key_sort_param* param, uint64_t memory);
// Frees what the sort allocated and closes its file.
void end_key_sort(key_sort* sort);
// count pointers followed by count slots of size bytes, pointer i
// addressing slot i; one allocation (freed with wz_no_flags_free), or null.
uchar** make_char_array(uint32_t count, uint32_t size, wz_flags flags);
// An anonymous temporary file ("ST" + six unique characters in TMPDIR, else
// /var/tmp/), unlinked at once; its name is left in `name` (WZ_NAME_LEN
// bytes).  The descriptor, or -1 (reported).
int opentemp(char* name);
// Closes a temporary file, if open.
void closetemp(run_file* file);
// Reads every key into the buffer, spilling full buffers as runs of keys - 1
// keys.  The keys read, or -1 (a failed key_read, a failed run write, more
// runs than the run array holds).  sort->last_run is the index of the last
// run written, 0 when none spilled (then the keys are still in the buffer).
int64_t find_all_keys(key_sort* sort);
// Sorts count keys of the buffer and writes them as run sort->runs[run] at
// the end of sort->file (made when there is none).  0 or 1.
int write_keys(key_sort* sort, uint32_t count, uint32_t run);
// Sorts count keys of the buffer and hands them to key_write.  0 or -1.
int write_index(key_sort* sort, uint32_t count);
// Merges runs 15 at a time into a second file while more than 31 are left
// (keys: the merge memory in keys).  A memory of fewer than 31 keys merges
// that many at a time, while more runs are left than it holds keys, so that
// every run of a merge has at least one key of memory.  The merged runs
// replace the first entries of the run array and sort->file becomes the
// file holding them.  0, or 1 when a merge failed.
int merge_many_buff(key_sort* sort, uint64_t keys);
// Reads the next keys of a run into its memory: the bytes read, 0 when the
// run is exhausted, -1 on a read error (reported).
int64_t read_to_buffer(const run_file* file, merge_run* run, uint32_t key_length);
// Merges runs first..last of `from` into `to` (one run, described in *out)
// or, without `to`, into key_write; memory holds `keys` keys.  0; 1 when a
// write or key_write failed (or the queue could not be made); -1 on a read
// error.
int merge_buffers(key_sort* sort, uint64_t keys, const run_file* from, run_file* to, uchar* memory,
                  merge_run* out, uint32_t first, uint32_t last);
// Merges every run of sort->file into key_write.  0, or 1.
int merge_index(key_sort* sort, uint64_t keys, uchar* memory);
