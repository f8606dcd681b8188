// The ordered tree against a std::multiset model under random inserts,
// deletes, searches and walks, with the red-black rules checked after each
// batch; its documented cases; and positioned searches on a small tree
// against a sorted list.
#include "runtime/wz_rb_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

int compare_ints(void*, const void* a, const void* b) {
  int x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : x > y ? 1 : 0;
}

int compare_strings(void*, const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Goes through element_key, so it works whether the tree keeps the key inside the element or
// behind a pointer.
int key_int(const rb_tree* tree, rb_tree_element* element) {
  int key;
  memcpy(&key, element_key(tree, element), sizeof key);
  return key;
}

// Checks the red-black rules below `element` and collects the keys and
// counts in order; returns the black height.
int check_subtree(const rb_tree* tree, rb_tree_element* element,
                  std::vector<std::pair<int, uint32_t>>* keys) {
  // The sentinel stands for a missing child and counts as one black level, so a lone black root
  // returns 2: 1 from either side plus its own.
  if (element == &tree->sentinel) return 1;
  const bool black = element->count_and_colour & RB_BLACK;
  if (!black) {
    // A red element may have no red child. The sentinel is black, so a red leaf passes.
    EXPECT_TRUE(element->left->count_and_colour & RB_BLACK)
        << "red-red at " << key_int(tree, element);
    EXPECT_TRUE(element->right->count_and_colour & RB_BLACK)
        << "red-red at " << key_int(tree, element);
  }
  int left = check_subtree(tree, element->left, keys);
  keys->emplace_back(key_int(tree, element), element_count(element));
  int right = check_subtree(tree, element->right, keys);
  EXPECT_EQ(left, right) << "black heights differ at " << key_int(tree, element);
  return left + (black ? 1 : 0);
}

// The ASSERTs end just this helper, not the calling test. Root and sentinel are checked before the
// recursion, since check_subtree relies on the sentinel to stop and on its black colour.
void check_tree(const rb_tree* tree, const std::multiset<int>& model) {
  ASSERT_TRUE(tree->root->count_and_colour & RB_BLACK);
  ASSERT_EQ(tree->sentinel.left, nullptr);
  ASSERT_EQ(tree->sentinel.right, nullptr);
  ASSERT_EQ(tree->sentinel.count_and_colour, RB_BLACK);
  std::vector<std::pair<int, uint32_t>> keys;
  check_subtree(tree, tree->root, &keys);
  std::vector<std::pair<int, uint32_t>> expected;
  // upper_bound jumps past all copies of a key, so each distinct key yields one pair: {5, 5, 5, 7}
  // gives (5, 3) and (7, 1). element_count is thus held to the number of distinct keys, not of
  // inserts.
  for (auto it = model.begin(); it != model.end(); it = model.upper_bound(*it))
    expected.emplace_back(*it, static_cast<uint32_t>(model.count(*it)));
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(tree->element_count, expected.size());
}

int collect(void* key, uint32_t count, void* arg) {
  int value;
  memcpy(&value, key, sizeof value);
  static_cast<std::vector<std::pair<int, uint32_t>>*>(arg)->emplace_back(value, count);
  return 0;
}

TEST(RbTreeTest, RandomOperationsAgainstMultiset) {
  for (bool per_element : {true, false}) {
    SCOPED_TRACE(per_element ? "per-element" : "arena");
    rb_tree tree;
    init_tree(&tree, 0, 0, sizeof(int), compare_ints, per_element, nullptr, nullptr);
    std::multiset<int> model;
    std::mt19937 gen(per_element ? 38 : 83);
    for (int batch = 0; batch < 40; batch++) {
      // Narrow key ranges early give counts above 1; wide ones later give
      // deep trees.
      const int range = batch < 10 ? 50 : 3000;
      for (int op = 0; op < 250; op++) {
        int key = static_cast<int>(gen() % range);
        switch (gen() % 4) {
          case 0:
          case 1: {
            rb_tree_element* element = tree_insert(&tree, &key, 0, nullptr);
            ASSERT_NE(element, nullptr);
            model.insert(key);
            EXPECT_EQ(element_count(element), model.count(key));
            break;
          }
          case 2: {
            int result = tree_delete(&tree, &key, 0, nullptr);
            if (!per_element) {
              // An arena tree answers 1 whether or not the key is present, and the model keeps its
              // copies to match.
              EXPECT_EQ(result, 1);
            } else {
              EXPECT_EQ(result, model.count(key) ? 0 : 1) << key;
              // Erasing by key takes out every copy, which matches tree_delete: one call removes
              // the element with its whole count, not a single occurrence.
              model.erase(key);
            }
            break;
          }
          default: {
            void* found = tree_search(&tree, &key, nullptr);
            ASSERT_EQ(found != nullptr, model.count(key) != 0) << key;
            if (found) {
              EXPECT_EQ(memcmp(found, &key, sizeof key), 0);
            }
          }
        }
      }
      check_tree(&tree, model);
      std::vector<std::pair<int, uint32_t>> up, down;
      EXPECT_EQ(tree_walk(&tree, collect, &up, 0), 0);
      EXPECT_EQ(tree_walk(&tree, collect, &down, 1), 0);
      std::reverse(down.begin(), down.end());
      EXPECT_EQ(up, down);
      EXPECT_EQ(up.size(), tree.element_count);
    }
    delete_tree(&tree);
    EXPECT_EQ(tree.element_count, 0u);
    EXPECT_EQ(tree.root, &tree.sentinel);
  }
}

// Ascending and descending insertion orders, then deleting every other key
// and the rest: the rotations of every case.
TEST(RbTreeTest, SortedInsertsAndDeletesStayBalanced) {
  for (int direction : {1, -1}) {
    rb_tree tree;
    init_tree(&tree, 0, 0, sizeof(int), compare_ints, true, nullptr, nullptr);
    std::multiset<int> model;
    for (int i = 0; i < 2000; i++) {
      int key = direction * i;
      ASSERT_NE(tree_insert(&tree, &key, 0, nullptr), nullptr);
      model.insert(key);
    }
    check_tree(&tree, model);
    // Even positions go first, leaving 1000 keys spread over the whole range, then the odd ones
    // empty the tree. check_tree also runs on the empty tree, where the root is the black
    // sentinel.
    for (int parity : {0, 1}) {
      for (int i = parity; i < 2000; i += 2) {
        int key = direction * i;
        ASSERT_EQ(tree_delete(&tree, &key, 0, nullptr), 0);
        model.erase(key);
      }
      check_tree(&tree, model);
    }
    EXPECT_EQ(tree.root, &tree.sentinel);
    EXPECT_EQ(tree.allocated_bytes, 0u);
    delete_tree(&tree);
  }
}

int stop_at_third(void*, uint32_t, void* arg) {
  int* visited = static_cast<int*>(arg);
  return ++*visited == 3 ? 77 : 0;
}

TEST(RbTreeTest, CountsDuplicatesAndWalkStop) {
  rb_tree tree;
  init_tree(&tree, 0, 0, sizeof(int), compare_ints, false, nullptr, nullptr);
  int key = 5;
  // Three inserts of 5 make one element with count 3. The loop over 0 to 9 further down raises
  // that to 4 and adds nine more elements, hence the ten expected later.
  for (int i = 0; i < 3; i++) tree_insert(&tree, &key, 0, nullptr);
  std::vector<std::pair<int, uint32_t>> seen;
  tree_walk(&tree, collect, &seen, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{5, 3}}));

  for (int k = 0; k < 10; k++) tree_insert(&tree, &k, 0, nullptr);
  for (int order : {0, 1}) {
    int visited = 0;
    EXPECT_EQ(tree_walk(&tree, stop_at_third, &visited, order), 77);
    EXPECT_EQ(visited, 3);
  }
  int visited = 0;
  EXPECT_EQ(tree_walk(&tree, stop_at_third, &visited, 2), 0);  // no such order
  EXPECT_EQ(visited, 0);

  // An arena tree deletes nothing.
  uint32_t bytes = tree.allocated_bytes;
  EXPECT_EQ(tree_delete(&tree, &key, 0, nullptr), 1);
  EXPECT_NE(tree_search(&tree, &key, nullptr), nullptr);
  EXPECT_EQ(tree.element_count, 10u);
  EXPECT_EQ(tree.allocated_bytes, bytes);

  // Setting the flag on a filled tree affects the inserts that follow: 5 is present and gets null,
  // while 99 still goes in.
  tree.flags |= TREE_NO_DUPS;
  EXPECT_EQ(tree_insert(&tree, &key, 0, nullptr), nullptr);
  int fresh = 99;
  EXPECT_NE(tree_insert(&tree, &fresh, 0, nullptr), nullptr);
  delete_tree(&tree);
}

TEST(RbTreeTest, CountWrapsAfter31Bits) {
  rb_tree tree;
  init_tree(&tree, 0, 0, sizeof(int), compare_ints, false, nullptr, nullptr);
  int key = 1;
  rb_tree_element* element = tree_insert(&tree, &key, 0, nullptr);
  // Sets the count to its maximum directly, as reaching it by inserts would take over two billion
  // calls. Count and colour share one word, so the colour bit is put back; the next insert then
  // carries the count to 0.
  element->count_and_colour = (element->count_and_colour & RB_BLACK) | RB_COUNT_MASK;
  tree_insert(&tree, &key, 0, nullptr);
  EXPECT_EQ(element_count(element), 0u);
  EXPECT_TRUE(element->count_and_colour & RB_BLACK);  // the colour survives
  delete_tree(&tree);
}

// Where keys are kept: inside the element unless there is a free action,
// the size is negative, or it is a multiple of a pointer's size above it.
TEST(RbTreeTest, KeyPlacement) {
  struct Case {
    int32_t element_size;
    bool free_action;
    bool inside;
  };
  // With 8-byte pointers the sizes are 0, 4, 8, 12, 16 and -1. Only 16 moves outside for being a
  // multiple: 8 is not above the pointer's size, and 12 is not a multiple of it.
  const Case cases[] = {
      {0, false, true},
      {4, false, true},
      {static_cast<int32_t>(sizeof(void*)), false, true},
      {static_cast<int32_t>(sizeof(void*)) + 4, false, true},
      {static_cast<int32_t>(2 * sizeof(void*)), false, false},
      {-1, false, false},
      {4, true, false},
  };
  auto no_op = [](void*, int, void*) {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element_size);
    rb_tree tree;
    init_tree(&tree, 0, 0, c.element_size, compare_ints, false, c.free_action ? +no_op : nullptr,
              nullptr);
    // key_offset is 0 when the key lies behind a pointer. The element size then includes that
    // pointer: with 8-byte pointers 16 becomes 24, and -1, which copies no key bytes, becomes 8.
    EXPECT_EQ(tree.key_offset != 0, c.inside);
    const uint32_t key_bytes = c.element_size < 0 ? 0 : static_cast<uint32_t>(c.element_size);
    EXPECT_EQ(tree.element_size, key_bytes + (c.inside ? 0 : sizeof(void*)));
    delete_tree(&tree);
  }
}

struct FreeLog {
  std::vector<std::pair<std::string, int>> calls;  // key (empty for none), mode
};

void log_free(void* key, int mode, void* arg) {
  // Copies the text into a std::string, so the log can be read after the key's memory is gone. A
  // null key, as sent with TREE_FREE_INIT and TREE_FREE_END, is logged as empty.
  static_cast<FreeLog*>(arg)->calls.emplace_back(key ? static_cast<const char*>(key) : "", mode);
}

TEST(RbTreeTest, SizedKeysCopiedBehindPointerAndCallerPointers) {
  FreeLog log;
  rb_tree copied;
  // The free action alone is enough to put this key outside the element, as a 36-byte copy. With
  // size -1 the second tree stores just the caller's pointer, so the key buffer must outlive its
  // use there.
  init_tree(&copied, 0, 0, 36, compare_strings, true, log_free, &log);
  rb_tree borrowed;
  init_tree(&borrowed, 0, 0, -1, compare_strings, false, nullptr, nullptr);

  char key[36] = "first entry";
  rb_tree_element* element = tree_insert(&copied, key, 0, nullptr);
  ASSERT_NE(element, nullptr);
  // The copy lies right behind the element's pointer.
  EXPECT_EQ(*element_key_pointer(element), element_key_pointer(element) + 1);
  memcpy(key, "changed", 8);
  EXPECT_STREQ(static_cast<char*>(element_key(&copied, element)), "first entry");

  rb_tree_element* kept = tree_insert(&borrowed, key, 0, nullptr);
  EXPECT_EQ(element_key(&borrowed, kept), key);  // the caller's bytes themselves

  EXPECT_EQ(tree_delete(&copied, "first entry", 0, nullptr), 0);
  EXPECT_EQ(log.calls,
            (std::vector<std::pair<std::string, int>>{{"first entry", TREE_FREE_ELEMENT}}));
  EXPECT_EQ(copied.allocated_bytes, 0u);
  delete_tree(&copied);
  delete_tree(&borrowed);
}

TEST(RbTreeTest, MemoryLimitEmptiesTreeFirst) {
  FreeLog log;
  rb_tree tree;
  // Each element: header, pointer and 8 copied key bytes.
  const uint32_t element_bytes = sizeof(rb_tree_element) + sizeof(void*) + 8;
  init_tree(&tree, 0, 3 * element_bytes, 8, compare_strings, false, log_free, &log);
  // Seven letters and the terminator fill the 8 key bytes exactly. Three elements reach the limit
  // without passing it, so nothing is freed yet.
  for (const char* key : {"ccccccc", "aaaaaaa", "bbbbbbb"}) tree_insert(&tree, key, 0, nullptr);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(tree.allocated_bytes, 3 * element_bytes);
  // The fourth element would pass the limit, so the tree is emptied before it goes in. The free
  // action is called without a key first and last, and in between once per element in ascending
  // key order, not insertion order.
  tree_insert(&tree, "ddddddd", 0, nullptr);
  EXPECT_EQ(log.calls, (std::vector<std::pair<std::string, int>>{{"", TREE_FREE_INIT},
                                                                 {"aaaaaaa", TREE_FREE_ELEMENT},
                                                                 {"bbbbbbb", TREE_FREE_ELEMENT},
                                                                 {"ccccccc", TREE_FREE_ELEMENT},
                                                                 {"", TREE_FREE_END}}));
  EXPECT_EQ(tree.element_count, 1u);
  EXPECT_NE(tree_search(&tree, "ddddddd", nullptr), nullptr);
  EXPECT_EQ(tree_search(&tree, "aaaaaaa", nullptr), nullptr);
  EXPECT_EQ(tree.allocated_bytes, element_bytes);
  delete_tree(&tree);
}

// Keys of several lengths inside the element (element size 0, the length
// given at insert): deleting them gives back exactly what they counted.
TEST(RbTreeTest, DeleteGivesBackWhatInsertCounted) {
  rb_tree tree;
  init_tree(&tree, 0, 0, 0, compare_strings, true, nullptr, nullptr);
  const std::vector<std::string> keys = {"a", "bb", "a much longer key than the others", "cccc"};
  // The length includes the terminator, which compare_strings needs to find the end. Delete is
  // given the same length as insert, so that the bytes subtracted match those added.
  for (const std::string& key : keys)
    tree_insert(&tree, key.c_str(), static_cast<uint32_t>(key.size() + 1), nullptr);
  EXPECT_GT(tree.allocated_bytes, 0u);
  for (const std::string& key : keys)
    EXPECT_EQ(tree_delete(&tree, key.c_str(), static_cast<uint32_t>(key.size() + 1), nullptr), 0);
  EXPECT_EQ(tree.allocated_bytes, 0u);
  EXPECT_EQ(tree.element_count, 0u);
  delete_tree(&tree);
}

TEST(RbTreeTest, ResetKeepsTreeUsable) {
  rb_tree tree;
  init_tree(&tree, 0, 0, sizeof(int), compare_ints, false, nullptr, nullptr);
  for (int round = 0; round < 3; round++) {
    for (int k = 0; k < 500; k++) ASSERT_NE(tree_insert(&tree, &k, 0, nullptr), nullptr);
    EXPECT_EQ(tree.element_count, 500u);
    reset_tree(&tree);
    EXPECT_EQ(tree.element_count, 0u);
    EXPECT_EQ(tree.allocated_bytes, 0u);
    int k = 7;
    EXPECT_EQ(tree_search(&tree, &k, nullptr), nullptr);
  }
  delete_tree(&tree);
}

// Modes of tree_search_key.
constexpr int kExact = 0, kExactOrNext = 1, kAfter = 3, kBefore = 4, kPrefixLast = 6,
              kPrefixLastOrPrev = 7;

// The position the sorted list gives for each mode; -1 for none.
int expected_index(const std::vector<int>& sorted, int key, int mode) {
  // lower is the first entry not below the key, upper the first above it. In the list 10 to 100 by
  // tens, key 45 puts both at index 4 (50): modes 1 and 3 give 4, modes 4 and 7 give 3. Key 40 has
  // lower 3 and upper 4, so mode 3 gives 4, mode 4 gives 2 and mode 7 gives 3.
  auto lower = std::lower_bound(sorted.begin(), sorted.end(), key);
  auto upper = std::upper_bound(sorted.begin(), sorted.end(), key);
  auto index = [&](std::vector<int>::const_iterator it) {
    return it == sorted.end() ? -1 : static_cast<int>(it - sorted.begin());
  };
  const bool present = lower != upper;
  switch (mode) {
    case kExact:
    case kPrefixLast:
      return present ? index(lower) : -1;
    case kExactOrNext:
      return index(lower);
    case kAfter:
      return index(upper);
    case kBefore:
      return lower == sorted.begin() ? -1 : index(lower - 1);
    case kPrefixLastOrPrev:
      return upper == sorted.begin() ? -1 : index(upper - 1);
  }
  return -1;
}

TEST(RbTreeTest, PositionedSearchesAgainstSortedList) {
  rb_tree tree;
  init_tree(&tree, 0, 0, sizeof(int), compare_ints, false, nullptr, nullptr);
  std::vector<int> sorted;
  for (int k : {70, 10, 40, 100, 20, 90, 30, 60, 50, 80}) {
    tree_insert(&tree, &k, 0, nullptr);
    sorted.push_back(k);
  }
  std::sort(sorted.begin(), sorted.end());

  // parents receives the path of a search, and pos points into it at the current element. Stepping
  // moves pos along that path, so the array must stay alive and unshared between calls.
  rb_tree_element* parents[RB_PATH_SLOTS];
  rb_tree_element** pos;
  auto value = [](void* key) {
    int v;
    memcpy(&v, key, sizeof v);
    return v;
  };
  // Multiples of 5 hit each key, each gap, and one value beyond either end.
  for (int key = 5; key <= 105; key += 5) {
    for (int mode : {kExact, kExactOrNext, kAfter, kBefore, kPrefixLast, kPrefixLastOrPrev}) {
      SCOPED_TRACE(testing::Message() << "key " << key << " mode " << mode);
      const int want = expected_index(sorted, key, mode);
      void* found = tree_search_key(&tree, &key, parents, &pos, mode, nullptr);
      ASSERT_EQ(found != nullptr, want >= 0);
      if (!found) continue;
      EXPECT_EQ(value(found), sorted[want]);
      // Stepping on from there, forwards and backwards.
      rb_tree_element** forward = pos;
      for (size_t i = want + 1; i <= sorted.size(); i++) {
        void* next =
            tree_search_next(&tree, &forward, &rb_tree_element::left, &rb_tree_element::right);
        if (i == sorted.size()) {
          EXPECT_EQ(next, nullptr);
        } else {
          ASSERT_NE(next, nullptr);
          EXPECT_EQ(value(next), sorted[i]);
        }
      }
      // Searches again because the forward steps went through the same parents array; the copy in
      // forward protected only pos itself. Swapping the left and right members makes the same
      // stepping function go backwards.
      tree_search_key(&tree, &key, parents, &pos, mode, nullptr);
      for (int i = want - 1; i >= -1; i--) {
        void* prev = tree_search_next(&tree, &pos, &rb_tree_element::right, &rb_tree_element::left);
        if (i < 0) {
          EXPECT_EQ(prev, nullptr);
        } else {
          ASSERT_NE(prev, nullptr);
          EXPECT_EQ(value(prev), sorted[i]);
        }
      }
    }
    // Mode 2 is not among the modes above, and the tree answers null for it even when the key is
    // present.
    EXPECT_EQ(tree_search_key(&tree, &key, parents, &pos, 2, nullptr), nullptr);
  }

  ASSERT_NE(tree_search_edge(&tree, parents, &pos, &rb_tree_element::left), nullptr);
  EXPECT_EQ(value(element_key(&tree, *pos)), sorted.front());
  ASSERT_NE(tree_search_edge(&tree, parents, &pos, &rb_tree_element::right), nullptr);
  EXPECT_EQ(value(element_key(&tree, *pos)), sorted.back());

  // Position estimates stay within the tree and follow the key order.
  uint32_t last = 0;
  for (int key = 5; key <= 105; key += 5) {
    // The estimate need not be exact, so the loop asks only that it lies in 1 to element_count and
    // does not fall as the key grows, also for absent keys such as 5 and 105.
    uint32_t estimate = tree_record_pos(&tree, &key, kExact, nullptr);
    EXPECT_GE(estimate, 1u);
    EXPECT_LE(estimate, tree.element_count);
    EXPECT_GE(estimate, last);
    last = estimate;
  }
  // This mode has no estimate, which shows as UINT32_MAX. last serves here just as four readable
  // key bytes.
  EXPECT_EQ(tree_record_pos(&tree, &last, kExactOrNext, nullptr), UINT32_MAX);

  delete_tree(&tree);
  // An empty tree has no edge element, so the result is null and not the sentinel's key.
  EXPECT_EQ(tree_search_edge(&tree, parents, &pos, &rb_tree_element::left), nullptr);
}

}  // namespace
