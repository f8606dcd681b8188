// Binary-heap priority queue of element pointers (1-based slots: the
// parent of slot i is i / 2, its children 2i and 2i + 1).
#include <cassert>

#include "runtime/wz_alloc.h"
#include "runtime/wz_sort.h"

namespace {

constexpr size_t array_bytes(uint32_t capacity) {
  return (static_cast<size_t>(capacity) + 1) * sizeof(uchar*);
}

// Compares the keys of two elements: -1 when a belongs above b, 1 when
// below, 0 when equal.  The result is reduced to its sign before the order
// word is applied: XOR with -2 flips -1 and 1, but would turn a raw -2 into
// 0 and make a max-at-top queue take the smaller child.
inline int ordered(const wz_queue* queue, const uchar* a, const uchar* b) {
  int r = queue->compare(queue->compare_arg, a + queue->key_offset, b + queue->key_offset);
  if (r == 0) return 0;
  return (r < 0 ? -1 : 1) ^ queue->order_word;
}

void set_order(wz_queue* queue, uint32_t key_offset, bool max_at_top, qsort2_cmp compare,
               void* compare_arg) {
  queue->count = 0;
  queue->key_offset = key_offset;
  queue->order_word = max_at_top ? -2 : 0;
  queue->compare = compare;
  queue->compare_arg = compare_arg;
}

}  // namespace

int init_queue(wz_queue* queue, uint32_t capacity, uint32_t key_offset, bool max_at_top,
               qsort2_cmp compare, void* compare_arg) {
  queue->items = static_cast<uchar**>(wz_malloc(array_bytes(capacity), WZ_REPORT));
  queue->capacity = queue->items ? capacity : 0;
  queue->count = 0;
  if (!queue->items) return 1;
  set_order(queue, key_offset, max_at_top, compare, compare_arg);
  return 0;
}

int reinit_queue(wz_queue* queue, uint32_t capacity, uint32_t key_offset, bool max_at_top,
                 qsort2_cmp compare, void* compare_arg) {
  set_order(queue, key_offset, max_at_top, compare, compare_arg);
  return resize_queue(queue, capacity);
}

int resize_queue(wz_queue* queue, uint32_t capacity) {
  if (capacity == queue->capacity && queue->items) return 0;
  void* items = wz_realloc(queue->items, array_bytes(capacity), WZ_ALLOW_NULL | WZ_REPORT);
  if (!items) return 1;
  queue->items = static_cast<uchar**>(items);
  queue->capacity = capacity;
  if (queue->count > capacity) queue->count = capacity;
  return 0;
}

void delete_queue(wz_queue* queue) {
  wz_no_flags_free(queue->items);
  queue->items = nullptr;
}

void queue_insert(wz_queue* queue, uchar* element) {
  assert(queue->count < queue->capacity);
  uchar** items = queue->items;
  items[0] = element;  // a compare with itself gives 0 and ends the climb
  uint32_t i = ++queue->count;
  // i > 1 also ends the climb when a compare of damaged keys is not 0 for
  // an element with itself.
  for (uint32_t parent = i / 2; i > 1; i = parent, parent = i / 2) {
    if (ordered(queue, element, items[parent]) >= 0) break;  // ties stay below
    items[i] = items[parent];
  }
  items[i] = element;
}

void _downheap(wz_queue* queue, uint32_t slot) {
  uchar** items = queue->items;
  uchar* element = items[slot];
  uint32_t i = slot;
  uint32_t half = queue->count / 2;
  while (i <= half) {
    uint32_t j = 2 * i;
    if (j < queue->count && ordered(queue, items[j], items[j + 1]) > 0) j++;
    if (ordered(queue, items[j], element) >= 0) break;  // ties stay below
    items[i] = items[j];
    i = j;
  }
  items[i] = element;
}

uchar* queue_remove(wz_queue* queue, uint32_t position) {
  assert(position < queue->count);
  uchar** items = queue->items;
  uint32_t slot = position + 1;
  uchar* element = items[slot];
  items[slot] = items[queue->count--];
  _downheap(queue, slot);
  return element;
}

namespace {

// Orders slots for queue_fix: the element that belongs on top first.
int fix_compare(void* arg, const void* a, const void* b) {
  return ordered(static_cast<const wz_queue*>(arg), *static_cast<uchar* const*>(a),
                 *static_cast<uchar* const*>(b));
}

}  // namespace

void queue_fix(wz_queue* queue) {
  qsort2(queue->items + 1, queue->count, sizeof(uchar*), fix_compare, queue);
}
