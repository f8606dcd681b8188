// The priority queue against std::priority_queue, and its life cycle.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "runtime/wz_sort.h"

namespace {

// The key sits inside a larger record, as in the callers' run and tree
// records.
struct Item {
  // The tag comes first so that the key has a non-zero offset: a queue that ignored kKeyOffset
  // would hand the tag to the compare.
  uint64_t tag;
  int32_t key;
};
constexpr uint32_t kKeyOffset = offsetof(Item, key);

int32_t key_at(const void* key) {
  int32_t k;
  memcpy(&k, key, sizeof k);
  return k;
}

// Returns the raw difference (not just -1/0/1), as many compares do.
int compare_keys(void* arg, const void* a, const void* b) {
  if (arg) ++*static_cast<int*>(arg);
  // The subtraction cannot overflow, because the keys in these tests lie between -1 and 1000. Keys
  // near the limits of int32_t would need a real comparison here.
  return key_at(a) - key_at(b);
}

uchar* element(Item& item) { return reinterpret_cast<uchar*>(&item); }
const Item& item_of(const uchar* element) { return *reinterpret_cast<const Item*>(element); }

// TearDown runs even when an ASSERT leaves a test early, so the queue's array is released on that
// path too. Tests may still call delete_queue themselves, since a second delete is allowed.
class QueueTest : public ::testing::Test {
 protected:
  void TearDown() override { delete_queue(&queue_); }
  wz_queue queue_{};
};

TEST_F(QueueTest, MatchesStdPriorityQueueInBothOrders) {
  for (bool max_at_top : {false, true}) {
    ASSERT_EQ(init_queue(&queue_, 2000, kKeyOffset, max_at_top, compare_keys, nullptr), 0);
    std::mt19937 rng(max_at_top ? 1 : 2);
    // Sized once and never grown: the queue holds pointers into this vector, which a reallocation
    // would leave dangling. The queue's capacity is also 2000, so the inserts cannot overfill it.
    std::vector<Item> items(2000);
    std::priority_queue<int32_t> max_model;
    std::priority_queue<int32_t, std::vector<int32_t>, std::greater<>> min_model;
    size_t next = 0;
    // Interleaved inserts and removals, keys with many duplicates.
    for (int step = 0; step < 6000; step++) {
      // An empty queue forces an insert while items remain; otherwise about two steps in three
      // insert. Once all 2000 items are used, steps only remove, and after the queue runs empty
      // they do nothing.
      bool insert = next < items.size() && (queue_.count == 0 || rng() % 3 != 0);
      if (insert) {
        items[next] = {next, static_cast<int32_t>(rng() % 100)};
        queue_insert(&queue_, element(items[next]));
        max_model.push(items[next].key);
        min_model.push(items[next].key);
        next++;
      } else if (queue_.count > 0) {
        int32_t expected = max_at_top ? max_model.top() : min_model.top();
        // Slot 1 holds the top, while queue_remove counts from 0 for the same element. Keys are
        // compared rather than pointers, since items with equal keys may leave in either order.
        ASSERT_EQ(item_of(queue_.items[1]).key, expected);
        EXPECT_EQ(item_of(queue_remove(&queue_, 0)).key, expected);
        max_model.pop();
        min_model.pop();
      }
    }
    delete_queue(&queue_);
  }
}

TEST_F(QueueTest, EqualKeysKeepTheOlderElementOnTop) {
  ASSERT_EQ(init_queue(&queue_, 4, kKeyOffset, false, compare_keys, nullptr), 0);
  Item first{1, 5}, second{2, 5};
  queue_insert(&queue_, element(first));
  queue_insert(&queue_, element(second));
  // A later element has to beat its parent strictly to rise, so with 5 against 5 the second one
  // stays in slot 2.
  EXPECT_EQ(queue_.items[1], element(first));
  EXPECT_EQ(queue_.items[2], element(second));
}

TEST_F(QueueTest, RemovingTheOnlyElementEmptiesTheQueue) {
  ASSERT_EQ(init_queue(&queue_, 1, kKeyOffset, true, compare_keys, nullptr), 0);
  Item only{1, 9};
  queue_insert(&queue_, element(only));
  EXPECT_EQ(queue_remove(&queue_, 0), element(only));
  EXPECT_EQ(queue_.count, 0u);
}

TEST_F(QueueTest, CompareArgumentReachesEveryCompare) {
  int calls = 0;
  ASSERT_EQ(init_queue(&queue_, 8, kKeyOffset, false, compare_keys, &calls), 0);
  Item items[8];
  for (int i = 0; i < 8; i++) {
    items[i] = {static_cast<uint64_t>(i), 8 - i};
    queue_insert(&queue_, element(items[i]));
  }
  EXPECT_GT(calls, 0);
}

// Refills the queue from keys; returns the items in removal order.
std::vector<int32_t> drain(wz_queue* queue) {
  std::vector<int32_t> out;
  while (queue->count > 0) out.push_back(item_of(queue_remove(queue, 0)).key);
  return out;
}

TEST_F(QueueTest, DownheapAndFixRestoreOrderAfterKeysChangeInPlace) {
  for (bool max_at_top : {false, true}) {
    ASSERT_EQ(init_queue(&queue_, 50, kKeyOffset, max_at_top, compare_keys, nullptr), 0);
    std::vector<Item> items(50);
    for (size_t i = 0; i < items.size(); i++) {
      // 37 and 50 share no factor, so this gives each of 0 to 49 once: 0, 37, 24, 11 and so on.
      // The top is therefore unique, 0 or 49, and the next in line is 1 or 48.
      items[i] = {i, static_cast<int32_t>((i * 37) % 50)};
      queue_insert(&queue_, element(items[i]));
    }
    // The top's key moves to the far end; _downheap at slot 1 mends it.
    const_cast<Item&>(item_of(queue_.items[1])).key = max_at_top ? -1 : 1000;
    _downheap(&queue_, 1);
    EXPECT_EQ(item_of(queue_.items[1]).key, max_at_top ? 48 : 1);

    // Every key changes: queue_fix mends the whole heap.
    std::mt19937 rng(7);
    std::vector<int32_t> expected;
    for (auto& item : items) {
      item.key = static_cast<int32_t>(rng() % 20);
      expected.push_back(item.key);
    }
    queue_fix(&queue_);
    std::sort(expected.begin(), expected.end());
    if (max_at_top) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(drain(&queue_), expected);
    delete_queue(&queue_);
  }
}

TEST_F(QueueTest, ResizeReinitAndDelete) {
  ASSERT_EQ(init_queue(&queue_, 10, kKeyOffset, false, compare_keys, nullptr), 0);
  Item items[10];
  for (int i = 0; i < 10; i++) {
    items[i] = {static_cast<uint64_t>(i), i};
    queue_insert(&queue_, element(items[i]));
  }
  uchar** array = queue_.items;
  EXPECT_EQ(resize_queue(&queue_, 10), 0);
  EXPECT_EQ(queue_.items, array) << "same capacity reallocates nothing";

  // Shrinking below the count drops six of the ten elements, and growing to 100 afterwards does
  // not bring them back. Key 0 stays on top throughout.
  EXPECT_EQ(resize_queue(&queue_, 4), 0);
  EXPECT_EQ(queue_.capacity, 4u);
  EXPECT_EQ(queue_.count, 4u);

  EXPECT_EQ(resize_queue(&queue_, 100), 0);
  EXPECT_EQ(queue_.count, 4u);
  EXPECT_EQ(item_of(queue_.items[1]).key, 0);

  // reinit empties the queue and turns its order round.
  EXPECT_EQ(reinit_queue(&queue_, 20, kKeyOffset, true, compare_keys, nullptr), 0);
  EXPECT_EQ(queue_.count, 0u);
  EXPECT_EQ(queue_.capacity, 20u);
  for (int i = 0; i < 10; i++) queue_insert(&queue_, element(items[i]));
  EXPECT_EQ(drain(&queue_), (std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));

  delete_queue(&queue_);
  EXPECT_EQ(queue_.items, nullptr);
  delete_queue(&queue_);  // a second delete is harmless
}

}  // namespace
