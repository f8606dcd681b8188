// Blocks lent where they lie: a lent block stays its page's while the loan
// lasts, and a cache that lends behaves, request for request, exactly as
// one that copies (counters, the ring's order as hits and misses show it,
// write-backs and the files' bytes).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/runtime/keycache_bytes.h"
#include "tests/support/test_support.h"

namespace {

using keycache_test::Bytes;
using keycache_test::counters_of;
using keycache_test::random_bytes;
using keycache_test::slice;

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kPages = 24;

class KeyCacheLend : public ::testing::Test {
 protected:
  void TearDown() override {
    end_key_cache(&copying_, true);
    end_key_cache(&lending_, true);
    for (int fd : fds_) close(fd);
  }
  int make_file(const std::string& name, const Bytes& content) {
    std::string path = dir_.file(name);
    wz_test::write_file(path, std::string(content.begin(), content.end()));
    int fd = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  bool inside_blocks(const key_cache& kc, const uchar* p) {
    return p >= kc.buffers && p < kc.buffers + size_t{kc.blocks_in_use} * kc.block_size;
  }

  wz_test::TempDir dir_;
  std::vector<int> fds_;
  key_cache copying_{};
  key_cache lending_{};
};

TEST_F(KeyCacheLend, ALentBlockStaysItsPagesUntilTheLoanEnds) {
  ASSERT_EQ(init_key_cache(&lending_, kBlock, 10000, 0, 0), 8);
  const Bytes content = random_bytes(kPages * kBlock, 45);
  int fd = make_file("f", content);
  Bytes buffer(kBlock);
  key_cache_loan loan;
  const uchar* page = key_cache_lend(&lending_, fd, 0, 3, buffer.data(), kBlock, &loan);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(loan.block, nullptr);
  EXPECT_TRUE(inside_blocks(lending_, page));
  EXPECT_EQ(lending_.users, 1u);
  // Page 0 would be the first victim: every other page goes through the
  // other seven blocks while it is lent.
  for (uint32_t round = 0; round < 3; round++) {
    for (uint32_t p = 1; p < kPages; p++) {
      ASSERT_NE(key_cache_read(&lending_, fd, wz_off_t{p} * kBlock, 3, buffer.data(), kBlock,
                               kBlock, 0),
                nullptr);
    }
  }
  EXPECT_EQ(Bytes(page, page + kBlock), slice(content, 0, kBlock));
  key_cache_end_loan(&loan);
  EXPECT_EQ(loan.block, nullptr);
  EXPECT_EQ(lending_.users, 0u);
  key_cache_end_loan(&loan);  // harmless once ended
  // Ranges that are not inside one block, and a cache that is not set up,
  // are copied into the caller's buffer.
  Bytes two(2 * kBlock);
  EXPECT_EQ(key_cache_lend(&lending_, fd, 512, 3, two.data(), kBlock, &loan), two.data());
  EXPECT_EQ(loan.block, nullptr);
  EXPECT_EQ(slice(two, 0, kBlock), slice(content, 512, kBlock));
  key_cache unset{};
  EXPECT_EQ(key_cache_lend(&unset, fd, kBlock, 3, buffer.data(), 100, &loan), buffer.data());
  EXPECT_EQ(loan.block, nullptr);
  EXPECT_EQ(slice(buffer, 0, 100), slice(content, kBlock, 100));
  // A range the file does not hold is a read error, with nothing lent.
  EXPECT_EQ(key_cache_lend(&lending_, fd, wz_off_t{kPages} * kBlock, 3, buffer.data(), 100, &loan),
            nullptr);
  EXPECT_EQ(loan.block, nullptr);
  EXPECT_EQ(lending_.users, 0u);
}

// The same random requests through a cache that copies every read and one
// that lends where it can (and ends each loan at once), with hot blocks,
// aging and delayed writes whose victims go back to the files.
TEST_F(KeyCacheLend, LendingCountsOrdersAndWritesAsCopying) {
  ASSERT_EQ(init_key_cache(&copying_, kBlock, 10000, 50, 40), 8);
  ASSERT_EQ(init_key_cache(&lending_, kBlock, 10000, 50, 40), 8);
  const Bytes content = random_bytes(kPages * kBlock, 46);
  int copied_file = make_file("copied", content);
  int lent_file = make_file("lent", content);
  std::mt19937 gen(45);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  Bytes a(2 * kBlock), b(2 * kBlock);
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    const wz_off_t page = wz_off_t{pick(kPages - 1)} * kBlock;
    uint32_t offset = 0, length = kBlock;
    if (pick(3) == 0) {
      offset = pick(kBlock);
      length = 1 + pick(pick(4) ? kBlock - offset : kBlock);  // sometimes into the next block
    }
    const uint32_t what = pick(10);
    if (what < 7) {
      const uchar* x =
          key_cache_read(&copying_, copied_file, page + offset, 3, a.data(), length, kBlock, 0);
      key_cache_loan loan;
      const uchar* y =
          key_cache_lend(&lending_, lent_file, page + offset, 3, b.data(), length, &loan);
      ASSERT_NE(x, nullptr);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(loan.block != nullptr, offset + length <= kBlock);
      EXPECT_EQ(loan.block != nullptr, inside_blocks(lending_, y));
      ASSERT_EQ(Bytes(x, x + length), Bytes(y, y + length));
      key_cache_end_loan(&loan);
    } else if (what < 9) {
      const Bytes data = random_bytes(length, static_cast<uint32_t>(step));
      ASSERT_EQ(key_cache_write(&copying_, copied_file, page + offset, 3, data.data(), length,
                                kBlock, 1),
                0);
      ASSERT_EQ(
          key_cache_write(&lending_, lent_file, page + offset, 3, data.data(), length, kBlock, 1),
          0);
    } else {
      ASSERT_EQ(flush_key_blocks(&copying_, copied_file, FLUSH_KEEP), 0);
      ASSERT_EQ(flush_key_blocks(&lending_, lent_file, FLUSH_KEEP), 0);
    }
    ASSERT_EQ(lending_.users, 0u);
    ASSERT_EQ(counters_of(copying_), counters_of(lending_));
    ASSERT_EQ(copying_.warm_blocks, lending_.warm_blocks);
    ASSERT_EQ(copying_.clock, lending_.clock);
  }
  ASSERT_EQ(flush_key_blocks(&copying_, copied_file, FLUSH_RELEASE), 0);
  ASSERT_EQ(flush_key_blocks(&lending_, lent_file, FLUSH_RELEASE), 0);
  EXPECT_EQ(wz_test::read_file(dir_.file("copied")), wz_test::read_file(dir_.file("lent")));
}

}  // namespace
