// The runtime's in-place sort and its binary-heap priority queue.
//
// qsort and qsort2 replace the C library's sort everywhere in this system.
// Both are declared here with C++ linkage, as overloads beside the C
// library's qsort(void*, size_t, size_t, cmp):
//   * our qsort takes the element count as uint32_t (the counts of this
//     system are 32-bit) and the element size as size_t, so
//     qsort(base, count32, sizeof(x), cmp) reaches ours;
//   * the C library's qsort is redeclared [[deprecated]] below, so a call
//     that would reach it (a size_t count) fails to compile under -Werror,
//     and a count of another type (int, long) is an ambiguous call: no call
//     site in code that includes this header can silently pick it.
//   * qsort2 has no namesake in the C library.
// std::qsort (an explicit use of the C library's) is not caught by every
// compiler; do not use it.
//
// Sorting never allocates (its stack of ranges lives in its own frame),
// never recurses, and uses compare results by sign only.  Its partition
// scans are bounded by the range, so a compare that is no strict order
// (keys of a damaged file) gives some permutation of the array and never
// reads or writes outside it.  The sort is not stable.
//
// wz_queue keeps element pointers in a binary heap ordered by a key found at
// a fixed offset inside each element.  Neither structure takes a lock or
// prints anything, apart from the out-of-memory message of the queue's
// allocation.
//
// Built by: runtime/qsort.cc, runtime/queue.cc.  Tested by:
// tests/runtime/sort_test.cc, tests/runtime/queue_test.cc.  Measured by:
// bench/qsort_bench.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/wz_base.h"

extern "C" [[deprecated(
    "the C library's sort: pass a uint32_t count to reach the runtime's qsort")]] void
qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*));

// Negative when a belongs before b, 0 when equal, positive otherwise.
using qsort_cmp = int (*)(const void* a, const void* b);
// The same with a caller's argument first; also the compare of wz_queue,
// which passes key pointers (element + key_offset).
using qsort2_cmp = int (*)(void* arg, const void* a, const void* b);

// Sorts count elements of size bytes at base into ascending order (an
// element size of 0 leaves the array alone, without a compare).  Elements
// of 4 or sizeof(void*) bytes at an address that is a multiple of their size
// are exchanged as words, others byte-wise.
void qsort(void* base, uint32_t count, size_t size, qsort_cmp compare);
void qsort2(void* base, uint32_t count, size_t size, qsort2_cmp compare, void* arg);

struct wz_queue {
  uchar** items;       // capacity + 1 slots: 0 is scratch, 1..count the heap, 1 the top
  void* compare_arg;   // first argument of every compare
  uint32_t count;      // elements in the heap
  uint32_t capacity;   // most elements the array holds
  uint32_t key_offset; // element pointer + key_offset = the key handed to compare
  int32_t order_word;  // 0: smallest on top; -2: largest on top (results XOR -2)
  qsort2_cmp compare;
};

// Allocates the array (WZ_REPORT); count 0.  Returns 0, or 1 when it cannot
// be allocated (items is then null and the queue must not be used).
int init_queue(wz_queue* queue, uint32_t capacity, uint32_t key_offset, bool max_at_top,
               qsort2_cmp compare, void* compare_arg);
// Empties the queue, sets the order anew and resizes it.  Returns 0, or 1
// when the resize failed (the queue keeps its array and capacity, empty).
int reinit_queue(wz_queue* queue, uint32_t capacity, uint32_t key_offset, bool max_at_top,
                 qsort2_cmp compare, void* compare_arg);
// Reallocates the array for capacity elements; nothing when unchanged.  A
// count above the new capacity is cut.  Returns 0, or 1 (queue unchanged).
int resize_queue(wz_queue* queue, uint32_t capacity);
// Frees the array; a second call does nothing.
void delete_queue(wz_queue* queue);
// Adds element; the queue must not be full.  Equal keys keep the older
// element above.
void queue_insert(wz_queue* queue, uchar* element);
// Removes and returns the element at 0-based position (0 = the top; only
// the top is ever removed); position must be below count.
uchar* queue_remove(wz_queue* queue, uint32_t position);
// Sifts the element at 1-based slot down to its place (slot 1 after the
// top's key changed in place).
void _downheap(wz_queue* queue, uint32_t slot);
// Restores heap order after every key changed.
void queue_fix(wz_queue* queue);
