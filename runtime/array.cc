// Growable array of fixed-size elements.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/wz_alloc.h"
#include "runtime/wz_array.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"

namespace {

// Keeps elements side by side in one heap buffer, with count in use out of capacity, and enlarges
// it by steps of growth elements when an insertion or a distant set needs room. Enlarging can move
// the buffer, so element pointers handed out earlier do not survive it. init_dynamic_array must
// come first, since the other functions rely on the element size and growth it stores;
// delete_dynamic leaves those two in place, so the array can be filled again.
constexpr uint32_t kGrowthBytes = 8184;  // a default growth step fills about 8 KB
constexpr uint32_t kLeastGrowth = 16;

size_t bytes_of(const dynamic_array* array, uint64_t elements) {
  // A 32-bit count times a 32-bit size always fits in 64 bits.
  return static_cast<size_t>(elements * array->element_size);
}

uchar* element_at(const dynamic_array* array, uint32_t position) {
  return array->buffer + bytes_of(array, position);
}

// Reallocates the buffer for capacity elements; false after the
// out-of-memory report.  A capacity beyond 32 bits is refused the same way.
bool reallocate(dynamic_array* array, uint64_t capacity) {
  size_t bytes = bytes_of(array, capacity);
  if (capacity > UINT32_MAX) {
    wz_errno = ENOMEM;
    wz_error(WZE_OUT_OF_MEMORY, WZ_MSG_BELL_WAIT,
             static_cast<uint32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes));
    return false;
  }
  // WZ_ALLOW_NULL covers an array without a buffer, as after delete_dynamic. On failure the old
  // buffer and capacity stay valid.
  void* buffer = wz_realloc(array->buffer, bytes, WZ_ALLOW_NULL | WZ_REPORT);
  if (!buffer) return false;
  array->buffer = static_cast<uchar*>(buffer);
  array->capacity = static_cast<uint32_t>(capacity);
  return true;
}

// An element handed in may lie in the buffer itself and would move with it
// on growth: its offset there, or SIZE_MAX when it lies elsewhere.
size_t offset_inside(const dynamic_array* array, const void* element) {
  // Compared as integers, because ordering pointers into unrelated objects has no dependable
  // result.
  auto source = reinterpret_cast<uintptr_t>(element);
  auto start = reinterpret_cast<uintptr_t>(array->buffer);
  if (!array->buffer || source < start || source - start >= bytes_of(array, array->capacity)) {
    return SIZE_MAX;
  }
  return source - start;
}

}  // namespace

int init_dynamic_array(dynamic_array* array, uint32_t element_size, uint32_t initial_capacity,
                       uint32_t growth) {
  array->buffer = nullptr;
  array->count = 0;
  array->capacity = 0;
  array->element_size = element_size;
  if (element_size == 0) {
    array->growth = 0;
    return 1;
  }
  // For 8-byte elements the default step is 8184 / 8 = 1023, and an initial capacity of 20 lowers
  // it to 40. For 1000-byte elements the quotient 8 is raised to 16.
  if (growth == 0) {
    growth = kGrowthBytes / element_size;
    if (growth < kLeastGrowth) growth = kLeastGrowth;
    if (initial_capacity > 8 && initial_capacity * 2ULL < growth) growth = initial_capacity * 2;
  }
  array->growth = growth;
  if (initial_capacity == 0) initial_capacity = growth;
  array->buffer = static_cast<uchar*>(wz_malloc(bytes_of(array, initial_capacity), WZ_REPORT));
  if (!array->buffer) return 1;
  array->capacity = initial_capacity;
  return 0;
}

void* alloc_dynamic(dynamic_array* array) {
  if (array->count == array->capacity &&
      !reallocate(array, static_cast<uint64_t>(array->capacity) + array->growth)) {
    return nullptr;
  }
  return element_at(array, array->count++);
}

int insert_dynamic(dynamic_array* array, const void* element) {
  // Taken before alloc_dynamic, which may move the buffer and leave element pointing at freed
  // memory.
  size_t offset = offset_inside(array, element);
  void* slot = alloc_dynamic(array);
  if (!slot) return 1;
  if (offset != SIZE_MAX) element = array->buffer + offset;
  memcpy(slot, element, array->element_size);
  return 0;
}

// The result points into the buffer, so it must be used before a later insertion overwrites or
// moves it.
void* pop_dynamic(dynamic_array* array) {
  if (array->count == 0) return nullptr;
  return element_at(array, --array->count);
}

// The position may lie past the end: with 3 elements, setting position 5 zeroes elements 3 and 4
// and makes the count 6.
int set_dynamic(dynamic_array* array, const void* element, uint32_t position) {
  if (position >= array->count) {
    if (position >= array->capacity) {
      size_t offset = offset_inside(array, element);
      // The smallest multiple of the growth step above position.
      uint64_t capacity = (static_cast<uint64_t>(position) / array->growth + 1) * array->growth;
      // With a growth step of 16, position 40 asks for (2 + 1) * 16 = 48 elements.
      if (!reallocate(array, capacity)) return 1;
      if (offset != SIZE_MAX) element = array->buffer + offset;
    }
    memset(element_at(array, array->count), 0, bytes_of(array, position - array->count));
    array->count = position + 1;
  }
  memcpy(element_at(array, position), element, array->element_size);
  return 0;
}

void get_dynamic(const dynamic_array* array, void* to, uint32_t position) {
  if (position >= array->count) {
    memset(to, 0, array->element_size);
    return;
  }
  memcpy(to, element_at(array, position), array->element_size);
}

void delete_dynamic(dynamic_array* array) {
  if (!array->buffer) return;
  wz_no_flags_free(array->buffer);
  array->buffer = nullptr;
  array->count = 0;
  array->capacity = 0;
}

void delete_dynamic_element(dynamic_array* array, uint32_t position) {
  if (position >= array->count) return;
  // Lowered first, so that count - position is the number of elements behind the removed one:
  // deleting position 1 of 5 moves 3.
  array->count--;
  uchar* slot = element_at(array, position);
  memmove(slot, slot + array->element_size, bytes_of(array, array->count - position));
}

void freeze_size(dynamic_array* array) {
  // Room for one element is kept even when the array is empty.
  uint32_t elements = array->count > 1 ? array->count : 1;
  if (!array->buffer || array->capacity == elements) return;
  void* buffer = wz_realloc(array->buffer, bytes_of(array, elements), WZ_REPORT);
  // A failed shrink loses nothing, as the larger buffer stays in use.
  if (!buffer) return;
  array->buffer = static_cast<uchar*>(buffer);
  array->capacity = elements;
}
