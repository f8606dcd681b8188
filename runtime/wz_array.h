// Growable array of fixed-size elements.
//
// Usable after init_dynamic_array returned 0 and until delete_dynamic.  The
// buffer moves when it grows, so pointers into it stay valid only until the
// next growth.  Element counts are 32-bit: a growth that would take the
// capacity past 2^32 - 1 elements fails like an exhausted heap (wz_errno
// ENOMEM, out-of-memory message), and byte sizes are computed without
// wrapping.  Failures leave the array as it was.
//
// Built by: runtime/array.cc.  Tested by: tests/runtime/containers_test.cc.
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"

struct dynamic_array {
  uchar* buffer;          // capacity * element_size bytes, owned by the array
  uint32_t count;         // elements in use
  uint32_t capacity;      // elements the buffer holds
  uint32_t growth;        // elements added at each growth step
  uint32_t element_size;  // bytes of one element
};

// A growth of 0 is chosen as 8184 / element_size (at least 16), or twice an
// initial capacity above 8 when that is smaller; an initial capacity of 0 is
// one growth step.  Returns 0, or 1 with capacity 0 when the buffer cannot
// be allocated (or element_size is 0).
int init_dynamic_array(dynamic_array* array, uint32_t element_size, uint32_t initial_capacity,
                       uint32_t growth);
// Copies element to the end (element may lie in the array itself).
// Returns 0, or 1 when growing failed.
int insert_dynamic(dynamic_array* array, const void* element);
// A new slot at the end, counted; null when growing failed.
void* alloc_dynamic(dynamic_array* array);
// Removes the last element and returns it (still in the buffer); null when
// empty.
void* pop_dynamic(dynamic_array* array);
// Stores element at position; a position at or past count extends the
// array, zero-filling the elements in between.  Returns 0, or 1 when the
// buffer could not grow.
int set_dynamic(dynamic_array* array, const void* element, uint32_t position);
// Copies the element at position into to; zeros for a position past the end.
void get_dynamic(const dynamic_array* array, void* to, uint32_t position);
// Frees the buffer; buffer, count and capacity become 0.
void delete_dynamic(dynamic_array* array);
// Removes the element at position (below count), moving later ones down.
void delete_dynamic_element(dynamic_array* array, uint32_t position);
// Shrinks the buffer to max(count, 1) elements; keeps it when that fails.
void freeze_size(dynamic_array* array);
