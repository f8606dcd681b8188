// Flagged allocation, the once-only arena, multi-allocation and the pool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

// Far beyond any heap, but not so large that a header addition wraps.
constexpr size_t kHuge = SIZE_MAX / 4;

class Alloc : public ::testing::Test {
 protected:
  void SetUp() override { wz_once_free(); }
  void TearDown() override { wz_once_free(); }

  wz_test::MessageLog log_;
  const std::vector<wz_test::ReportedMessage>& messages = log_.messages();
};

TEST_F(Alloc, MallocZeroAndZeroFill) {
  auto* p = static_cast<uchar*>(wz_malloc(0, WZ_ZERO_FILL));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  wz_no_flags_free(p);
  auto* q = static_cast<uchar*>(wz_malloc(4096, WZ_ZERO_FILL));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(q[i], 0);
  wz_no_flags_free(q);
  wz_no_flags_free(nullptr);
}

TEST_F(Alloc, FailureReportsOnlyWhenAsked) {
  struct {
    wz_flags flags;
    size_t messages;
  } cases[] = {{0, 0}, {WZ_REPORT, 1}, {WZ_ZERO_FILL, 0}};
  for (auto k : cases) {
    log_.clear();
    wz_errno = 0;
    EXPECT_EQ(wz_malloc(kHuge, k.flags), nullptr);
    EXPECT_EQ(wz_errno, ENOMEM);
    ASSERT_EQ(messages.size(), k.messages);
    if (k.messages) {
      EXPECT_EQ(messages[0].text, "Out of memory (Needed 4294967295 bytes)");
    }
  }
}

TEST_F(Alloc, FatalFailureExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        error_handler_hook = wz_message_no_curses;
        wz_progname = "prog";
        wz_malloc(kHuge, WZ_FATAL);
      },
      ::testing::ExitedWithCode(1), "prog: Out of memory \\(Needed 4294967295 bytes\\)");
}

TEST_F(Alloc, Realloc) {
  // A null block without WZ_ALLOW_NULL still allocates (the system resize).
  void* p = wz_realloc(nullptr, 10, 0);
  ASSERT_NE(p, nullptr);
  memset(p, 'x', 10);
  // Size 0 counts as 1: the block stays valid, nothing is freed twice.
  p = wz_realloc(p, 0, WZ_FREE_ON_ERROR);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char*>(p)[0], 'x');

  EXPECT_EQ(wz_realloc(p, kHuge, WZ_KEEP_ON_ERROR), p);  // kept, nothing reported
  EXPECT_TRUE(messages.empty());
  wz_errno = 0;
  EXPECT_EQ(wz_realloc(p, kHuge, WZ_REPORT), nullptr);  // p still ours
  EXPECT_EQ(wz_errno, ENOMEM);
  EXPECT_EQ(messages.size(), 1u);
  // WZ_FATAL reports but, unlike wz_malloc, returns.
  EXPECT_EQ(wz_realloc(p, kHuge, WZ_FATAL), nullptr);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(error_handler_hook, wz_test::MessageLog::record);
  EXPECT_EQ(wz_realloc(p, kHuge, WZ_FREE_ON_ERROR), nullptr);  // p freed (ASan checks)

  void* q = wz_realloc(nullptr, 16, WZ_ALLOW_NULL | WZ_ZERO_FILL);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<uchar*>(q)[15], 0);
  wz_no_flags_free(q);
}

TEST_F(Alloc, Copies) {
  char* s = wz_strdup("abc", 0);
  EXPECT_STREQ(s, "abc");
  char* t = wz_strdup_with_length("abcdef", 3, 0);
  EXPECT_STREQ(t, "abc");
  void* m = wz_memdup("\0\1\2", 3, 0);
  EXPECT_EQ(memcmp(m, "\0\1\2", 3), 0);
  EXPECT_EQ(wz_strdup_with_length("x", SIZE_MAX, WZ_REPORT), nullptr);
  EXPECT_EQ(messages.size(), 1u);
  wz_no_flags_free(s);
  wz_no_flags_free(t);
  wz_no_flags_free(m);
}

uintptr_t offset_in_block(const void* piece, const used_mem* block) {
  return reinterpret_cast<uintptr_t>(piece) - reinterpret_cast<uintptr_t>(block);
}

TEST_F(Alloc, OnceArenaBlocksAndOffsets) {
  char* a = static_cast<char*>(wz_once_alloc(5, 0));
  used_mem* first = wz_once_root_block;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size, 4088u);
  EXPECT_EQ(offset_in_block(a, first), 16u);
  char* b = static_cast<char*>(wz_once_alloc(8, 0));
  EXPECT_EQ(offset_in_block(b, first), 24u);
  EXPECT_EQ(first->left, 4088u - 16 - 8 - 8);

  // Too large for the first block's room: a block of exactly size + 16.
  wz_once_alloc(5000, 0);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->size, 5016u);
  EXPECT_EQ(first->next->left, 0u);
  // Small requests keep filling the first block.
  char* c = static_cast<char*>(wz_once_alloc(1, 0));
  EXPECT_EQ(offset_in_block(c, first), 32u);

  // A small request that misses while a passed block still has a quarter
  // of the least block size free gets a block of exactly its own size.
  wz_once_alloc(first->left - 1104, 0);
  ASSERT_EQ(first->left, 1104u);
  wz_once_alloc(1200, 0);
  used_mem* third = first->next->next;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->size, 1216u);
  EXPECT_EQ(first->left, 1104u);
  // Once no passed block has that much room, the least block size again.
  wz_once_alloc(first->left - 1000, 0);
  wz_once_alloc(1200, 0);
  ASSERT_NE(third->next, nullptr);
  EXPECT_EQ(third->next->size, 4088u);

  char* s = wz_once_strdup("name", 0);
  EXPECT_STREQ(s, "name");
  EXPECT_EQ(memcmp(wz_once_memdup("ab", 2, 0), "ab", 2), 0);

  EXPECT_EQ(wz_once_alloc(SIZE_MAX - 3, WZ_REPORT), nullptr);
  EXPECT_EQ(wz_errno, ENOMEM);
  EXPECT_EQ(messages.size(), 1u);

  wz_once_free();
  EXPECT_EQ(wz_once_root_block, nullptr);
}

TEST_F(Alloc, MultiMalloc) {
  char* first = nullptr;
  int32_t* second = nullptr;
  void* block = wz_multi_malloc(0, &first, 5, &second, 12);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<void*>(first), block);
  EXPECT_EQ(reinterpret_cast<char*>(second), first + 8);
  memset(first, 1, 5);
  memset(second, 2, 12);  // the whole 24 bytes are ours (ASan checks)
  wz_no_flags_free(block);

  // An impossible total fails as out of memory and leaves the pointers.
  char* x = nullptr;
  char* y = nullptr;
  EXPECT_EQ(wz_multi_malloc(WZ_REPORT, &x, SIZE_MAX - 10, &y, size_t{100}), nullptr);
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(y, nullptr);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(wz_multi_malloc(0, &x, -1), nullptr);
}

TEST_F(Alloc, PoolBlockGrowth) {
  mem_root root;
  init_alloc_root(&root, 512, 0);
  EXPECT_EQ(root.block_size, 484u);
  EXPECT_EQ(root.min_malloc, 32u);
  EXPECT_EQ(root.free, nullptr);
  // A request of 460 leaves less than the minimum piece in its block, so
  // each takes a new block: the first four have one block size ...
  for (int i = 0; i < 4; i++) {
    ASSERT_NE(alloc_root(&root, 460), nullptr);
    ASSERT_NE(root.used, nullptr);
    EXPECT_EQ(root.used->size, 484u);
    EXPECT_EQ(root.used->left, 4u);
  }
  EXPECT_EQ(root.free, nullptr);
  // ... the next four two.
  ASSERT_NE(alloc_root(&root, 900), nullptr);
  ASSERT_NE(root.free, nullptr);
  EXPECT_EQ(root.free->size, 968u);
  EXPECT_EQ(root.free->left, 968u - 16 - 904);
  EXPECT_EQ(root.block_num, 9u);
  // A request larger than the block size gets a block of its own size.
  ASSERT_NE(alloc_root(&root, 5000), nullptr);
  EXPECT_EQ(root.used->size, 5016u);
  free_root(&root, 0);
  EXPECT_EQ(root.block_num, 4u);
  EXPECT_EQ(root.free, nullptr);
  EXPECT_EQ(root.used, nullptr);
}

TEST_F(Alloc, PoolSmallPiecesAndMarkFree) {
  mem_root root;
  init_alloc_root(&root, 1024, 0);
  char* a = static_cast<char*>(alloc_root(&root, 3));
  char* b = static_cast<char*>(alloc_root(&root, 3));
  EXPECT_EQ(b - a, 8);  // 3 bytes take 8 bytes of room
  EXPECT_EQ(root.free->left, 996u - 16 - 16);

  std::vector<void*> first_round;
  for (int i = 0; i < 50; i++) first_round.push_back(alloc_root(&root, 100));
  uint32_t blocks = root.block_num;
  free_root(&root, WZ_MARK_BLOCKS_FREE);
  EXPECT_EQ(root.used, nullptr);
  alloc_root(&root, 3);
  alloc_root(&root, 3);
  for (int i = 0; i < 50; i++) alloc_root(&root, 100);
  EXPECT_EQ(root.block_num, blocks);  // the repeat took no new memory
  free_root(&root, 0);
}

TEST_F(Alloc, PoolPreallocatedBlockSurvives) {
  mem_root root;
  init_alloc_root(&root, 256, 1000);
  ASSERT_NE(root.pre_alloc, nullptr);
  EXPECT_EQ(root.pre_alloc->size, 1016u);
  used_mem* pre = root.pre_alloc;
  for (int i = 0; i < 40; i++) alloc_root(&root, 64);
  free_root(&root, WZ_KEEP_PREALLOC);
  EXPECT_EQ(root.free, pre);
  EXPECT_EQ(pre->left, 1000u);
  EXPECT_EQ(pre->next, nullptr);
  EXPECT_EQ(root.used, nullptr);

  reset_root_defaults(&root, 256, 1000);  // same size: kept
  EXPECT_EQ(root.pre_alloc, pre);
  reset_root_defaults(&root, 256, 2000);  // unused block freed, a new one taken
  ASSERT_NE(root.pre_alloc, nullptr);
  EXPECT_EQ(root.pre_alloc->size, 2016u);
  EXPECT_EQ(root.free, root.pre_alloc);

  char* piece = static_cast<char*>(alloc_root(&root, 10));
  reset_root_defaults(&root, 256, 0);
  EXPECT_EQ(root.pre_alloc, nullptr);
  set_prealloc_root(&root, piece + 3);
  EXPECT_EQ(root.pre_alloc, root.free);
  free_root(&root, 0);  // frees the pre-allocated block too
  EXPECT_EQ(root.free, nullptr);
}

TEST_F(Alloc, PoolMissesRetireAFullFirstBlock) {
  mem_root root;
  init_alloc_root(&root, 2048, 0);
  alloc_root(&root, 1900);  // first block: 2020 bytes, ~100 left
  used_mem* first = root.free;
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 11; i++) alloc_root(&root, 500);  // misses on the first block
  EXPECT_NE(root.free, first);
  bool in_used = false;
  for (used_mem* m = root.used; m; m = m->next) in_used |= (m == first);
  EXPECT_TRUE(in_used);
  free_root(&root, 0);
}

TEST_F(Alloc, PoolPiecesNeverOverlap) {
  // Model check: every piece keeps its own bytes while many are handed out.
  mem_root root;
  init_alloc_root(&root, 300, 64);
  std::mt19937 rng(42);
  std::vector<std::pair<uchar*, size_t>> pieces;
  for (int i = 0; i < 3000; i++) {
    size_t size = rng() % 200;
    auto* p = static_cast<uchar*>(alloc_root(&root, size));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    memset(p, i & 0xFF, size);
    pieces.emplace_back(p, size);
  }
  for (size_t i = 0; i < pieces.size(); i++)
    for (size_t j = 0; j < pieces[i].second; j++) ASSERT_EQ(pieces[i].first[j], i & 0xFF);
  EXPECT_STREQ(strdup_root(&root, "abc"), "abc");
  EXPECT_STREQ(strmake_root(&root, "abcdef", 2), "ab");
  EXPECT_EQ(memcmp(memdup_root(&root, "xyz", 3), "xyz", 3), 0);
  free_root(&root, 0);
  free_root(nullptr, 0);
}

TEST_F(Alloc, PoolFailureCallsTheErrorHandler) {
  static int handler_calls;
  handler_calls = 0;
  mem_root root;
  init_alloc_root(&root, 512, 0);
  root.error_handler = [] { handler_calls++; };
  EXPECT_EQ(alloc_root(&root, UINT32_MAX), nullptr);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_NE(alloc_root(&root, 16), nullptr);  // still usable
  free_root(&root, 0);
}

}  // namespace
