// In-place quicksort without recursion: median of three (or of nine above
// 40 elements), insertion sort below 10 elements, and an explicit stack of
// ranges on which the larger part is always pushed.
#include <cassert>
#include <cstring>

#include "runtime/wz_sort.h"

namespace {

// Exchanges two elements of one machine word.
template <class Word>
struct word_swap {
  void operator()(uchar* a, uchar* b) const {
    Word x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    memcpy(a, &y, sizeof y);
    memcpy(b, &x, sizeof x);
  }
};

// Exchanges two elements of any size, eight bytes at a time, then bytewise.
struct bytes_swap {
  size_t size;
  void operator()(uchar* a, uchar* b) const {
    size_t n = size;
    for (; n >= 8; n -= 8, a += 8, b += 8) word_swap<uint64_t>()(a, b);
    for (; n > 0; n--, a++, b++) {
      uchar t = *a;
      *a = *b;
      *b = t;
    }
  }
};

struct sort_range {
  uchar* low;
  uchar* high;  // last element, inclusive
};

// A range of n elements below this is finished by insertion sort.
constexpr size_t kInsertionLimit = 10;
// Above this many elements the pivot is a median of nine.
constexpr size_t kMedianOfNineFrom = 41;
// Pushing the larger part keeps the depth below log2(count) < 32.
constexpr int kStackSize = 32;

template <class Swap, class Compare>
void sort_elements(uchar* base, size_t count, size_t size, Swap swap, Compare compare) {
  // Elements of no bytes are all alike (and a size of 0 read from a damaged
  // header must not divide the range below).
  if (count < 2 || size == 0) return;
  auto less = [&](const uchar* a, const uchar* b) { return compare(a, b) < 0; };
  // Orders a, b, c so that b holds their median.
  auto order3 = [&](uchar* a, uchar* b, uchar* c) {
    if (less(c, a)) swap(a, c);
    if (less(b, a)) {
      swap(a, b);
    } else if (less(c, b)) {
      swap(b, c);
    }
  };

  sort_range stack[kStackSize];
  int depth = 0;
  uchar* low = base;
  uchar* high = base + (count - 1) * size;
  for (;;) {
    size_t n = static_cast<size_t>(high - low) / size + 1;
    bool left_work = false;   // [low, right] still holds two or more elements
    bool right_work = false;  // [left, high] still holds two or more elements
    uchar* left = nullptr;
    uchar* right = nullptr;

    if (n < kInsertionLimit) {
      for (uchar* p = low + size; p <= high; p += size) {
        for (uchar* q = p; q > low && compare(q - size, q) > 0; q -= size) swap(q - size, q);
      }
    } else {
      uchar* mid = low + (n / 2) * size;
      if (n < kMedianOfNineFrom) {
        order3(low, mid, high);
        left = low + size;
        right = high - size;
      } else {
        size_t s = (n / 8) * size;
        order3(low, low + s, low + 2 * s);
        order3(mid - s, mid, mid + s);
        order3(high - 2 * s, high - s, high);
        order3(low + s, mid, high - s);
        left = low;
        right = high;
      }
      // The pivot is the value now at mid; follow it while it is exchanged
      // instead of copying it, so that no element size needs a buffer.
      uchar* pivot = mid;
      bool met = false;
      for (;;) {
        // Both scans are bounded by the range: with a sound compare the
        // pivot and the exchanged elements stop them earlier anyway.
        while (left < high && less(left, pivot)) left += size;
        while (right > low && less(pivot, right)) right -= size;
        if (left < right) {
          swap(left, right);
          if (pivot == left) {
            pivot = right;
          } else if (pivot == right) {
            pivot = left;
          }
          left += size;
          right -= size;
          if (left <= right) continue;
        } else if (left == right) {
          met = true;  // the parts are [low, right - 1] and [left + 1, high]
          left += size;
        }
        break;
      }
      // right - 1 is not formed when it would lie before the array.
      left_work = met ? right > low + size : right > low;
      if (met && left_work) right -= size;
      right_work = left < high;
    }

    if (left_work && right_work) {
      assert(depth < kStackSize);
      if (right - low > high - left) {
        stack[depth++] = {low, right};
        low = left;
      } else {
        stack[depth++] = {left, high};
        high = right;
      }
    } else if (left_work) {
      high = right;
    } else if (right_work) {
      low = left;
    } else {
      if (depth == 0) return;
      --depth;
      low = stack[depth].low;
      high = stack[depth].high;
    }
  }
}

template <class Compare>
void sort_by_size(void* base, uint32_t count, size_t size, Compare compare) {
  uchar* start = static_cast<uchar*>(base);
  auto address = reinterpret_cast<uintptr_t>(base);
  if (size == sizeof(uint32_t) && address % sizeof(uint32_t) == 0) {
    sort_elements(start, count, size, word_swap<uint32_t>(), compare);
  } else if (size == sizeof(uint64_t) && address % sizeof(uint64_t) == 0) {
    sort_elements(start, count, size, word_swap<uint64_t>(), compare);
  } else {
    sort_elements(start, count, size, bytes_swap{size}, compare);
  }
}

}  // namespace

void qsort(void* base, uint32_t count, size_t size, qsort_cmp compare) {
  sort_by_size(base, count, size,
               [compare](const uchar* a, const uchar* b) { return compare(a, b); });
}

void qsort2(void* base, uint32_t count, size_t size, qsort2_cmp compare, void* arg) {
  sort_by_size(base, count, size,
               [compare, arg](const uchar* a, const uchar* b) { return compare(arg, a, b); });
}
