// List, dynamic array, bit counting and name lookup.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/wz_alloc.h"
#include "runtime/wz_array.h"
#include "runtime/wz_bits.h"
#include "runtime/wz_error.h"
#include "runtime/wz_list.h"
#include "runtime/wz_sys.h"
#include "runtime/wz_typelib.h"
#include "tests/support/test_support.h"

namespace {

// ---- list ----

std::vector<int> forward(const wz_list* head) {
  // Collects the values by following next links only; expect_linked checks the other direction.
  std::vector<int> out;
  for (; head; head = head->next) out.push_back(*static_cast<int*>(head->data));
  return out;
}

// Checks that every previous link mirrors the next links.
void expect_linked(const wz_list* head) {
  // Starting from null also requires that the head itself has no previous node.
  const wz_list* before = nullptr;
  for (const wz_list* node = head; node; before = node, node = node->next) {
    EXPECT_EQ(node->previous, before);
  }
}

TEST(List, AddDeleteAndReverseKeepBothDirectionsLinked) {
  int values[4] = {0, 1, 2, 3};
  wz_list nodes[4] = {};
  wz_list* head = nullptr;
  // Each node goes in front of the current head, so adding from 3 down to 0 leaves the list in
  // ascending order.
  for (int i = 3; i >= 0; i--) {
    nodes[i].data = &values[i];
    head = list_add(head, &nodes[i]);
  }
  EXPECT_EQ(forward(head), (std::vector<int>{0, 1, 2, 3}));
  expect_linked(head);
  EXPECT_EQ(list_length(head), 4u);

  // Adding before an inner node links it between that node and its
  // predecessor; the head stays.
  int extra_value = 9;
  wz_list extra{nullptr, nullptr, &extra_value};
  // list_add returns the node it added, which is not the head here, so the result must not be
  // assigned to head as it is in the loop above.
  EXPECT_EQ(list_add(&nodes[2], &extra), &extra);
  EXPECT_EQ(forward(head), (std::vector<int>{0, 1, 9, 2, 3}));
  expect_linked(head);

  // list_delete returns the head of what remains. The result has to be stored, because deleting
  // the first node makes the old head pointer stale.
  head = list_delete(head, &extra);  // inner node: head unchanged
  EXPECT_EQ(head, &nodes[0]);
  head = list_delete(head, &nodes[0]);  // the head: its successor leads
  EXPECT_EQ(head, &nodes[1]);
  head = list_delete(head, &nodes[3]);  // the last node
  EXPECT_EQ(forward(head), (std::vector<int>{1, 2}));
  expect_linked(head);
  EXPECT_EQ(nodes[0].next, &nodes[1]) << "a deleted node keeps its own links";

  head = list_reverse(head);
  EXPECT_EQ(forward(head), (std::vector<int>{2, 1}));
  expect_linked(head);

  wz_list single{nullptr, &nodes[1], &values[0]};  // odd links are swapped as they are
  EXPECT_EQ(list_reverse(&single), &nodes[1]);
  EXPECT_EQ(list_reverse(nullptr), nullptr);
  EXPECT_EQ(list_length(nullptr), 0u);
}

// Counts its calls through arg and returns nonzero at the value 2, which ends the walk. The walk
// then hands that same 42 back to its caller.
int stop_at_two(void* data, void* arg) {
  ++*static_cast<int*>(arg);
  return *static_cast<int*>(data) == 2 ? 42 : 0;
}

TEST(List, ConsWalkAndFree) {
  wz_list* head = nullptr;
  for (int i = 3; i >= 0; i--) {
    // The values live on the heap, unlike in the test above, because list_free with true releases
    // the data as well as the nodes.
    auto* value = static_cast<int*>(wz_malloc(sizeof(int), WZ_FATAL));
    *value = i;
    head = list_cons(value, head);
  }
  EXPECT_EQ(forward(head), (std::vector<int>{0, 1, 2, 3}));
  int calls = 0;
  EXPECT_EQ(list_walk(head, stop_at_two, &calls), 42);
  // The values 0, 1 and 2 are visited and 3 is not, hence three calls.
  EXPECT_EQ(calls, 3);
  // This walk starts at the fourth node, whose value is 3, so nothing stops it and the result is
  // 0.
  EXPECT_EQ(list_walk(head->next->next->next, stop_at_two, &calls), 0);
  list_free(head, true);  // the leak checker sees any node or datum left
}

// ---- dynamic array ----

class DynamicArrayTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early. Tests that already deleted the array rely on a
  // second delete doing nothing.
  void TearDown() override { delete_dynamic(&array_); }
  dynamic_array array_{};
};

TEST_F(DynamicArrayTest, GrowthStepChoices) {
  struct Case {
    uint32_t element_size, initial, growth, want_growth, want_capacity;
  } cases[] = {
      {12, 0, 0, 682, 682},    // 8184 / 12
      {1024, 0, 0, 16, 16},    // 8184 / 1024 = 7, at least 16
      {12, 100, 0, 200, 100},  // twice the initial capacity is smaller
      {12, 8, 0, 682, 8},      // an initial capacity of 8 is not above 8
      {8, 1024, 8192, 8192, 1024},
  };
  for (const Case& c : cases) {
    // The cases share one array, so each must delete its buffer before the next init replaces it.
    ASSERT_EQ(init_dynamic_array(&array_, c.element_size, c.initial, c.growth), 0);
    EXPECT_EQ(array_.growth, c.want_growth) << c.element_size << " " << c.initial;
    EXPECT_EQ(array_.capacity, c.want_capacity) << c.element_size << " " << c.initial;
    EXPECT_EQ(array_.count, 0u);
    delete_dynamic(&array_);
  }
  // An element size of 0 is refused with 1, and the capacity stays 0.
  EXPECT_EQ(init_dynamic_array(&array_, 0, 4, 4), 1);
  EXPECT_EQ(array_.capacity, 0u);
}

TEST_F(DynamicArrayTest, SetDynamicExtendsWithZerosAndGrowsInSteps) {
  ASSERT_EQ(init_dynamic_array(&array_, sizeof(uint32_t), 16, 16), 0);
  uint32_t value = 0xDEADBEEF;
  // Writing at position 10 of an empty array makes the count 11. Elements 0 to 9 were never set
  // and must read as zeros.
  ASSERT_EQ(set_dynamic(&array_, &value, 10), 0);
  EXPECT_EQ(array_.count, 11u);
  EXPECT_EQ(array_.capacity, 16u);
  for (uint32_t i = 0; i < 10; i++) {
    // Starting from 1 shows that get_dynamic really wrote the zero.
    uint32_t got = 1;
    get_dynamic(&array_, &got, i);
    EXPECT_EQ(got, 0u) << i;
  }
  // The capacity rises to the next multiple of the growth step that holds position + 1 elements:
  // position 16 needs 17 and gives 32, position 100 needs 101 and gives 112.
  struct Step {
    uint32_t position, capacity;
  } steps[] = {{16, 32}, {32, 48}, {100, 112}};
  for (const Step& s : steps) {
    ASSERT_EQ(set_dynamic(&array_, &value, s.position), 0);
    EXPECT_EQ(array_.capacity, s.capacity) << s.position;
    EXPECT_EQ(array_.count, s.position + 1);
  }
  uint32_t got = 0;
  get_dynamic(&array_, &got, 100);
  EXPECT_EQ(got, value);
  // The count is 101, so index 101 is the first one past the end. got still holds 0xDEADBEEF from
  // the read before, so the zero must come from this call.
  get_dynamic(&array_, &got, 101);  // past the end: zeros
  EXPECT_EQ(got, 0u);
}

TEST_F(DynamicArrayTest, BehavesLikeAVector) {
  // The small growth step of 5 makes the buffer grow many times during the run.
  ASSERT_EQ(init_dynamic_array(&array_, sizeof(uint64_t), 0, 5), 0);
  std::vector<uint64_t> model;
  std::mt19937_64 rng(3);
  for (int step = 0; step < 3000; step++) {
    // Three of the five outcomes add an element and two remove one, so the array gains about one
    // element per five steps and ends near 600, while still shrinking often on the way.
    switch (rng() % 5) {
      case 0:
      case 1: {
        uint64_t v = rng();
        ASSERT_EQ(insert_dynamic(&array_, &v), 0);
        model.push_back(v);
        break;
      }
      case 2: {
        // alloc_dynamic already counts the new element, and the caller fills it in. The slot is
        // used at once, before a later growth could move the buffer.
        auto* slot = static_cast<uint64_t*>(alloc_dynamic(&array_));
        ASSERT_NE(slot, nullptr);
        *slot = rng();
        model.push_back(*slot);
        break;
      }
      case 3: {
        // An empty array gives null. Otherwise the popped element is compared before the model
        // drops its own copy.
        auto* last = static_cast<uint64_t*>(pop_dynamic(&array_));
        if (model.empty()) {
          EXPECT_EQ(last, nullptr);
        } else {
          ASSERT_NE(last, nullptr);
          EXPECT_EQ(*last, model.back());
          model.pop_back();
        }
        break;
      }
      case 4:
        if (!model.empty()) {
          uint32_t at = static_cast<uint32_t>(rng() % model.size());
          // Later elements must close the gap in their old order, as vector::erase does; swapping
          // in the last element would fail the final comparison.
          delete_dynamic_element(&array_, at);
          model.erase(model.begin() + at);
        }
        break;
    }
    ASSERT_EQ(array_.count, model.size());
  }
  for (uint32_t i = 0; i < model.size(); i++) {
    uint64_t v;
    get_dynamic(&array_, &v, i);
    EXPECT_EQ(v, model[i]) << i;
  }
  freeze_size(&array_);
  // Freezing trims the capacity to the count, but an empty array keeps room for one element.
  EXPECT_EQ(array_.capacity, std::max<uint32_t>(array_.count, 1));
}

TEST_F(DynamicArrayTest, AnElementFromTheArrayItselfSurvivesGrowth) {
  // With a capacity and growth step of 1, each insert after the first has to enlarge the buffer.
  ASSERT_EQ(init_dynamic_array(&array_, sizeof(uint64_t), 1, 1), 0);
  uint64_t v = 77;
  ASSERT_EQ(insert_dynamic(&array_, &v), 0);
  // Each insert copies element 0 while the buffer moves under it.
  for (int i = 0; i < 20; i++) ASSERT_EQ(insert_dynamic(&array_, array_.buffer), 0);
  // The count is 21 here, so this also grows the buffer while its source lies inside it. Positions
  // 21 to 199 are only filler, and the loop below reads the first element, the last insert and
  // this one.
  ASSERT_EQ(set_dynamic(&array_, array_.buffer, 200), 0);
  for (uint32_t i : {0u, 20u, 200u}) {
    get_dynamic(&array_, &v, i);
    EXPECT_EQ(v, 77u) << i;
  }
}

TEST_F(DynamicArrayTest, ACountBeyond32BitsFailsAsOutOfMemory) {
  ASSERT_EQ(init_dynamic_array(&array_, 16, 16, 16), 0);
  // Four 32-bit values make up one 16-byte element.
  uint32_t value[4] = {1, 2, 3, 4};
  ASSERT_EQ(set_dynamic(&array_, value, 3), 0);
  uchar* buffer = array_.buffer;
  wz_test::MessageLog log;
  wz_errno = 0;
  // The capacity would round up to 2^32 and the count wrap to 0.
  EXPECT_EQ(set_dynamic(&array_, value, UINT32_MAX), 1);
  EXPECT_EQ(wz_errno, ENOMEM);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].number, WZE_OUT_OF_MEMORY);
  // The failed call must leave the buffer, count and capacity exactly as they were, so the array
  // stays usable.
  EXPECT_EQ(array_.buffer, buffer);
  EXPECT_EQ(array_.count, 4u);
  EXPECT_EQ(array_.capacity, 16u);
}

TEST_F(DynamicArrayTest, DeleteTwiceAndReuseAfterDelete) {
  ASSERT_EQ(init_dynamic_array(&array_, 4, 2, 2), 0);
  delete_dynamic(&array_);
  delete_dynamic(&array_);
  EXPECT_EQ(array_.buffer, nullptr);
  EXPECT_EQ(array_.capacity, 0u);
  freeze_size(&array_);  // no buffer: nothing
  EXPECT_EQ(array_.buffer, nullptr);
  uint32_t v = 5;
  // There is no new init before this insert, so delete_dynamic has to leave the element size and
  // the growth step in place.
  ASSERT_EQ(insert_dynamic(&array_, &v), 0);  // grows from nothing
  EXPECT_EQ(array_.count, 1u);
}

// ---- bits ----

TEST(Bits, Log2AndCountAgainstTheStandardLibrary) {
  // The logarithm is rounded down, so 1023 gives 9 and 1024 gives 10. Zero has no logarithm and is
  // defined to give 0.
  struct Case {
    uint32_t value, log2;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {1023, 9}, {1024, 10}, {UINT32_MAX, 31}};
  for (const Case& c : cases) EXPECT_EQ(wz_bit_log2(c.value), c.log2) << c.value;
  for (unsigned i = 0; i < 256; i++) EXPECT_EQ(nbits[i], std::popcount(i)) << i;
  EXPECT_EQ(wz_count_bits(UINT64_MAX), 64u);
  EXPECT_EQ(wz_count_bits(0), 0u);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 10000; i++) {
    // The random shift spreads the values over all bit lengths; unshifted, nearly all of them
    // would use the top few bits.
    uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(wz_count_bits(v), static_cast<uint32_t>(std::popcount(v))) << v;
    // Setting the lowest bit keeps w from being 0, for which bit_width - 1 would be -1 and not the
    // 0 expected of wz_bit_log2.
    uint32_t w = static_cast<uint32_t>(v) | 1;
    ASSERT_EQ(wz_bit_log2(w), static_cast<uint32_t>(std::bit_width(w) - 1)) << w;
  }
}

// ---- name lookup ----

const char* kGreek[] = {"alpha", "beta", "alphabet", nullptr};
// The count of 3 leaves out the closing null. "alpha" is also the beginning of "alphabet", which
// gives the tests both an ambiguous prefix and an exact match that must win.
const typelib kGreekLib = {3, "greek", kGreek};

TEST(FindType, ExactAbbreviatedNumberedAndAmbiguousNames) {
  struct Case {
    const char* name;
    // The bits combine: 1 accepts whole names only, 2 keeps the buffer as it is, and 4 accepts a
    // position written as #n#.
    uint32_t flags;
    // The position counted from 1, 0 when nothing matches, or -1 when several names do.
    int result;
    const char* buffer_after;  // with a buffer size given
  } cases[] = {
      {"alpha", 0, 1, "alpha"},        // the exact match beats the longer candidate
      {"alp", 0, -1, "alp"},           // two candidates
      {"bet", 0, 2, "beta"},           // one candidate: rewritten
      {"bet", 2, 2, "bet"},            // ... unless the buffer is kept
      {"bet", 1, 0, "bet"},            // whole names only
      {"BETA  ", 0, 2, "BETA  "},      // exact, blanks ignored, never rewritten
      {"Alphabet", 3, 3, "Alphabet"},  // the options-file reader's flags
      {"gamma", 0, 0, "gamma"},
      {"", 0, 0, ""},
      {"#3#", 0, 0, "#3#"},
      {"#3#", 4, 3, "alphabet"},
      {"#4#", 4, 0, "#4#"},
      {"#0#", 4, 0, "#0#"},
      {"#99999999999#", 4, 0, "#99999999999#"},
      {"#", 4, 0, "#"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    // find_type may write the full name back, so it gets a writable copy and not the literal.
    strcpy(buffer, c.name);
    EXPECT_EQ(find_type(buffer, &kGreekLib, c.flags, sizeof buffer), c.result)
        << "'" << c.name << "' flags " << c.flags;
    EXPECT_STREQ(buffer, c.buffer_after) << "'" << c.name << "' flags " << c.flags;
  }
  // The names are still there, but a count of 0 must end the search before the first one.
  const typelib empty = {0, "none", kGreek};
  char name[] = "alpha";
  EXPECT_EQ(find_type(name, &empty, 0, sizeof name), 0);
}

TEST(FindType, NeverWritesPastTheBufferItIsGiven) {
  // Exactly sized heap buffers: the sanitizer sees a write past them.
  auto lookup = [](const char* text, size_t size) {
    std::vector<char> buffer(size);
    strcpy(buffer.data(), text);
    int result = find_type(buffer.data(), &kGreekLib, FIND_TYPE_ALLOW_NUMBER, size);
    return std::make_pair(result, std::string(buffer.data()));
  };
  // "beta" needs five bytes with its terminator. In a buffer of two the text stays "b", yet the
  // match is still reported.
  EXPECT_EQ(lookup("b", 2), std::make_pair(2, std::string("b")));      // "beta" does not fit
  EXPECT_EQ(lookup("b", 5), std::make_pair(2, std::string("beta")));   // it fits exactly
  EXPECT_EQ(lookup("#3#", 4), std::make_pair(3, std::string("#3#")));
  char unknown_size[] = "b";
  // Without a size argument the room is unknown, so the name is found but not written back.
  EXPECT_EQ(find_type(unknown_size, &kGreekLib, 0), 2);
  EXPECT_STREQ(unknown_size, "b");
}

TEST(TypeNames, GetAndMakeType) {
  // get_type counts from 0, whereas find_type returns 2 for the same name.
  EXPECT_STREQ(get_type(&kGreekLib, 1), "beta");
  EXPECT_STREQ(get_type(&kGreekLib, 3), "?");
  const typelib no_names = {2, "none", nullptr};
  EXPECT_STREQ(get_type(&no_names, 0), "?");

  char to[6];
  // make_type counts from 1, so it takes a find_type result directly. "alpha" and its terminator
  // fill the six bytes exactly.
  make_type(to, sizeof to, 1, &kGreekLib);
  EXPECT_STREQ(to, "alpha");
  // Position 0, find_type's "not found", gives an empty text, while a position above the count
  // gives "?".
  make_type(to, sizeof to, 0, &kGreekLib);
  EXPECT_STREQ(to, "");
  make_type(to, sizeof to, 4, &kGreekLib);
  EXPECT_STREQ(to, "?");
  make_type(to, sizeof to, 3, &kGreekLib);  // "alphabet" is cut to the buffer
  EXPECT_STREQ(to, "alpha");
}

}  // namespace
