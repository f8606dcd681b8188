// The runtime's sort against std::sort on many shapes of input and element
// sizes, its cost on hostile orders, and its safety with broken compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/wz_sort.h"

namespace {

long compares = 0;

int compare_u32(const void* a, const void* b) {
  compares++;
  uint32_t x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

enum class Shape { kRandom, kSorted, kReversed, kFewValues, kAllEqual, kOrganPipe };

std::vector<uint32_t> make_input(Shape shape, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; i++) {
    switch (shape) {
      case Shape::kRandom: v[i] = static_cast<uint32_t>(rng()); break;
      case Shape::kSorted: v[i] = static_cast<uint32_t>(i); break;
      case Shape::kReversed: v[i] = static_cast<uint32_t>(n - i); break;
      case Shape::kFewValues: v[i] = static_cast<uint32_t>(rng() % 3); break;
      case Shape::kAllEqual: v[i] = 7; break;
      case Shape::kOrganPipe: v[i] = static_cast<uint32_t>(std::min(i, n - i)); break;
    }
  }
  return v;
}

const Shape kShapes[] = {Shape::kRandom,    Shape::kSorted,   Shape::kReversed,
                         Shape::kFewValues, Shape::kAllEqual, Shape::kOrganPipe};

TEST(Qsort, WordElementsMatchStdSortForEveryShapeAndSize) {
  // Sizes around the insertion-sort limit (10) and the median-of-nine
  // limit (41), and larger ones.
  for (size_t n : {0, 1, 2, 3, 8, 9, 10, 11, 39, 40, 41, 42, 100, 1000, 10007}) {
    for (Shape shape : kShapes) {
      std::vector<uint32_t> v = make_input(shape, n, static_cast<uint32_t>(n));
      std::vector<uint32_t> expected = v;
      std::sort(expected.begin(), expected.end());
      compares = 0;
      qsort(v.data(), static_cast<uint32_t>(n), sizeof(uint32_t), compare_u32);
      EXPECT_EQ(v, expected) << "n=" << n << " shape=" << static_cast<int>(shape);
      if (n < 2) {
        EXPECT_EQ(compares, 0) << "n=" << n;
      }
    }
  }
}

TEST(Qsort, ShortRangesAreFinishedByInsertionSort) {
  // Reversed input costs insertion sort exactly n(n-1)/2 compares; any
  // partition step would cost a different number.
  std::vector<uint32_t> v = make_input(Shape::kReversed, 9, 0);
  compares = 0;
  qsort(v.data(), 9u, sizeof(uint32_t), compare_u32);
  EXPECT_EQ(compares, 9 * 8 / 2);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(Qsort, HostileOrdersCostAboutNLogN) {
  // Equal keys stop both scans and are exchanged, so every partition splits
  // near the middle; sorted, reversed and organ-pipe inputs are defused by
  // the median of nine.  A quadratic sort would need ~n^2/2 = 8.6e9 compares.
  const size_t n = 1 << 17;
  const double bound = 3.0 * n * std::log2(static_cast<double>(n));
  for (Shape shape : {Shape::kAllEqual, Shape::kFewValues, Shape::kSorted, Shape::kReversed,
                      Shape::kOrganPipe}) {
    std::vector<uint32_t> v = make_input(shape, n, 1);
    compares = 0;
    qsort(v.data(), static_cast<uint32_t>(n), sizeof(uint32_t), compare_u32);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << static_cast<int>(shape);
    EXPECT_LT(compares, bound) << static_cast<int>(shape);
  }
}

// A record of `Size` bytes whose first four bytes are its key (big-endian,
// so memcmp orders it) and whose other bytes tell equal keys apart.
template <size_t Size>
struct Record {
  std::array<uchar, Size> bytes;
  bool operator==(const Record&) const = default;
};

template <size_t Size>
int compare_record(const void* a, const void* b) {
  return memcmp(a, b, std::min<size_t>(Size, 4));
}

template <size_t Size>
std::vector<Record<Size>> make_records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Record<Size>> v(n);
  for (auto& r : v) {
    for (auto& b : r.bytes) b = static_cast<uchar>(rng());
    r.bytes[0] &= 0x03;  // many equal keys
    if constexpr (Size > 1) r.bytes[1] &= 0x0F;
  }
  return v;
}

// Sorts records at base (which may be misaligned) and checks them against
// std::sort: the keys come out in order and no record is lost or changed.
template <size_t Size>
void check_records(uchar* base, size_t n, uint32_t seed) {
  std::vector<Record<Size>> records = make_records<Size>(n, seed);
  memcpy(base, records.data(), n * Size);
  qsort(base, static_cast<uint32_t>(n), Size, compare_record<Size>);
  std::vector<Record<Size>> sorted(n);
  memcpy(sorted.data(), base, n * Size);

  auto less = [](const Record<Size>& a, const Record<Size>& b) {
    return compare_record<Size>(&a, &b) < 0;
  };
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), less)) << "size " << Size;
  auto bytewise = [](const Record<Size>& a, const Record<Size>& b) { return a.bytes < b.bytes; };
  std::sort(records.begin(), records.end(), bytewise);
  std::sort(sorted.begin(), sorted.end(), bytewise);
  EXPECT_EQ(sorted, records) << "size " << Size;
}

TEST(Qsort, AnyElementSizeAndAlignmentGivesTheSameOrder) {
  for (size_t n : {9, 10, 41, 3000}) {
    std::vector<uchar> buffer(n * 300 + 8);
    for (size_t shift : {0, 1, 3}) {  // 4-byte elements off a word boundary included
      uchar* base = buffer.data() + shift;
      check_records<1>(base, n, 11);
      check_records<4>(base, n, 12);
      check_records<7>(base, n, 13);
      check_records<8>(base, n, 14);
      check_records<16>(base, n, 15);
      check_records<300>(base, n, 16);
    }
  }
}

int compare_pointed(const void* a, const void* b) {
  const int* x = *static_cast<const int* const*>(a);
  const int* y = *static_cast<const int* const*>(b);
  return (*x > *y) - (*x < *y);
}

TEST(Qsort, SortsArraysOfPointers) {
  std::vector<int> values(5000);
  std::mt19937 rng(5);
  for (int& v : values) v = static_cast<int>(rng() % 1000);
  std::vector<const int*> pointers;
  for (const int& v : values) pointers.push_back(&v);
  qsort(pointers.data(), static_cast<uint32_t>(pointers.size()), sizeof(int*), compare_pointed);
  std::vector<int> got;
  for (const int* p : pointers) got.push_back(*p);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(got, values);
}

struct Direction {
  int sign;
  int calls;
};

int compare_directed(void* arg, const void* a, const void* b) {
  auto* direction = static_cast<Direction*>(arg);
  direction->calls++;
  return direction->sign * compare_u32(a, b);
}

TEST(Qsort2, PassesItsArgumentToEveryCompare) {
  std::vector<uint32_t> v = make_input(Shape::kRandom, 1000, 3);
  Direction descending{-1, 0};
  qsort2(v.data(), static_cast<uint32_t>(v.size()), sizeof(uint32_t), compare_directed,
         &descending);
  EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend()));
  EXPECT_GT(descending.calls, 0);
}

// Compares whose answers contradict each other, as a compare of damaged keys
// may: the sort must stay inside the array, end, and lose no element.
// Each reads both elements, so that a stray pointer is caught at once.
std::mt19937 chaos(42);
int compare_random(const void* a, const void* b) {
  return compare_u32(a, b) * 0 + static_cast<int>(chaos() % 3) - 1;
}
int compare_always_less(const void* a, const void* b) { return compare_u32(a, b) * 0 - 1; }
int compare_always_greater(const void* a, const void* b) { return compare_u32(a, b) * 0 + 1; }
int compare_huge(const void* a, const void* b) {
  return compare_u32(a, b) < 0 ? INT32_MIN : compare_u32(a, b) > 0 ? INT32_MAX : 0;
}

TEST(Qsort, BrokenComparesStayInsideTheArrayAndLoseNothing) {
  for (qsort_cmp compare : {compare_random, compare_always_less, compare_always_greater}) {
    for (size_t n : {2, 9, 10, 40, 41, 500, 5000}) {
      // Exactly sized heap arrays, so that the sanitizer sees any stray access.
      std::vector<uint32_t> v = make_input(Shape::kRandom, n, static_cast<uint32_t>(n));
      std::vector<uint32_t> expected = v;
      qsort(v.data(), static_cast<uint32_t>(n), sizeof(uint32_t), compare);
      std::sort(v.begin(), v.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(v, expected) << "n=" << n;
    }
  }
}

TEST(Qsort, ZeroSizedElementsNeedNoOrdering) {
  // An element size read from a damaged header may be 0: nothing to order,
  // no compare, no division by the size.
  uint32_t untouched[2] = {1, 2};
  compares = 0;
  qsort(untouched, 5u, 0, compare_u32);
  qsort2(untouched, 5u, 0, compare_directed, nullptr);
  EXPECT_EQ(compares, 0);
  EXPECT_EQ(untouched[0], 1u);
  EXPECT_EQ(untouched[1], 2u);
}

TEST(Qsort, ResultsAreUsedBySignOnly) {
  std::vector<uint32_t> v = make_input(Shape::kRandom, 2000, 9);
  std::vector<uint32_t> expected = v;
  std::sort(expected.begin(), expected.end());
  qsort(v.data(), static_cast<uint32_t>(v.size()), sizeof(uint32_t), compare_huge);
  EXPECT_EQ(v, expected);
}

}  // namespace
