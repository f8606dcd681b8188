// The key cache checked against independent views: the files themselves
// (read back with plain POSIX calls), byte arrays and an LRU list kept in
// std:: containers, and the sizing numbers the design fixes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/runtime/keycache_bytes.h"
#include "tests/support/test_support.h"

namespace {

using keycache_test::Bytes;
using keycache_test::put;
using keycache_test::random_bytes;
using keycache_test::slice;

// Makes writes past `bytes` fail with EFBIG (SIGXFSZ ignored) for its scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

class KeyCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    end_key_cache(&kc, true);
    wz_disable_flush_key_blocks = 0;
    for (auto& [fd, path] : paths_) close(fd);
  }

  // Creates a file with the given bytes and opens it for the cache.
  int make_file(const std::string& name, const Bytes& content, int open_flags = O_RDWR) {
    std::string path = dir.file(name);
    wz_test::write_file(path, std::string(content.begin(), content.end()));
    int fd = open(path.c_str(), open_flags);
    EXPECT_GE(fd, 0);
    paths_[fd] = path;
    return fd;
  }

  Bytes on_disk(int fd) {
    std::string s = wz_test::read_file(paths_[fd]);
    return Bytes(s.begin(), s.end());
  }

  // Changes the file behind the cache's back.
  void write_behind(int fd, wz_off_t at, const Bytes& data) {
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  }

  Bytes cached(int fd, wz_off_t at, size_t n, int level = 3) {
    Bytes b(n, 0xEE);
    EXPECT_EQ(key_cache_read(&kc, fd, at, level, b.data(), n, kc.block_size, 0), b.data())
        << "read at " << at << " of " << n;
    return b;
  }

  int write(int fd, wz_off_t at, const Bytes& data, bool delay) {
    return key_cache_write(&kc, fd, at, 3, data.data(), data.size(), kc.block_size, delay);
  }

  wz_test::TempDir dir;
  key_cache kc{};

 private:
  std::map<int, std::string> paths_;
};

// ---- Set-up ------------------------------------------------------------------

TEST(KeyCacheSetUp, SizesFollowTheFirstEstimate) {
  struct Case {
    uint32_t block_size;
    size_t memory;
    int32_t first_estimate;  // -1: too small
    uint32_t hash_size;
  };
  const Case cases[] = {
      {1024, 8 * (1024 + 121) - 1, -1, 0},
      {1024, 10000, 8, 16},       // exactly 8 blocks and 16 buckets
      {1024, 520192, 454, 1024},  // the checker's default: 2 * 256 = 512 < 567, doubled
      {1024, 8388600, 7326, 16384},
      {4096, 1 << 20, 248, 512},
      {1000, 1 << 20, -1, 0},  // not a power of two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.block_size << " x " << c.memory);
    key_cache kc{};
    int blocks = init_key_cache(&kc, c.block_size, c.memory, 0, 0);
    if (c.first_estimate < 0) {
      EXPECT_EQ(blocks, -1);
      EXPECT_EQ(kc.blocks_in_use, 0u);
      EXPECT_EQ(kc.usable, 0);
    } else {
      EXPECT_GT(blocks, 0);
      EXPECT_LE(blocks, c.first_estimate);
      EXPECT_LE(uint64_t(blocks) * c.block_size, c.memory);
      EXPECT_EQ(kc.hash_size, c.hash_size);
      EXPECT_EQ(kc.hash_link_count, 2 * c.first_estimate);
      EXPECT_EQ(kc.block_count, blocks);
      EXPECT_EQ(kc.blocks_in_use, uint32_t(blocks));
      EXPECT_EQ(kc.blocks_unused, uint32_t(blocks));
      EXPECT_EQ(kc.usable, 1);
      // Limits 0: no block ever turns hot, and the age threshold is the block count.
      EXPECT_EQ(kc.min_warm, uint32_t(blocks));
      EXPECT_EQ(kc.age_threshold, uint32_t(blocks));
    }
    EXPECT_EQ(kc.set_up, 1);
    end_key_cache(&kc, true);
  }
  key_cache kc{};
  EXPECT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  end_key_cache(&kc, true);
}

TEST(KeyCacheSetUp, LimitsAndASecondSetUp) {
  key_cache kc{};
  int blocks = init_key_cache(&kc, 1024, 100000, 50, 30);
  ASSERT_GT(blocks, 0);
  EXPECT_EQ(kc.min_warm, uint32_t(50 * blocks / 100 + 1));
  EXPECT_EQ(kc.age_threshold, uint32_t(30 * blocks / 100));

  EXPECT_EQ(init_key_cache(&kc, 2048, 400000, 0, 0), 0);  // already set up: nothing changes
  EXPECT_EQ(kc.block_count, blocks);
  EXPECT_EQ(kc.block_size, 1024u);

  change_key_cache_param(&kc, 0, 10);  // 0 leaves the division limit alone
  EXPECT_EQ(kc.min_warm, uint32_t(50 * blocks / 100 + 1));
  EXPECT_EQ(kc.age_threshold, uint32_t(10 * blocks / 100));
  change_key_cache_param(&kc, 20, 0);
  EXPECT_EQ(kc.min_warm, uint32_t(20 * blocks / 100 + 1));
  EXPECT_EQ(kc.age_threshold, uint32_t(10 * blocks / 100));
  end_key_cache(&kc, true);
}

TEST(KeyCacheSetUp, EndIsHarmlessInAnyState) {
  key_cache kc{};
  end_key_cache(&kc, true);  // never set up
  end_key_cache(&kc, false);
  EXPECT_EQ(kc.set_up, 0);
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  end_key_cache(&kc, false);  // keeps the mutex; may be set up again
  EXPECT_EQ(kc.block_count, -1);
  EXPECT_EQ(kc.usable, 0);
  EXPECT_EQ(flush_key_blocks(&kc, 3, FLUSH_RELEASE), 0);
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  end_key_cache(&kc, true);
  end_key_cache(&kc, true);  // already ended
  EXPECT_EQ(kc.set_up, 0);
  EXPECT_EQ(kc.block_count, -1);
}

// ---- Requests ----------------------------------------------------------------

TEST_F(KeyCacheTest, WithoutAUsableCacheRequestsGoToTheFile) {
  for (bool too_small : {false, true}) {
    SCOPED_TRACE(too_small ? "too small" : "not set up");
    key_cache fresh{};
    kc = fresh;
    if (too_small) {
      ASSERT_EQ(init_key_cache(&kc, 1024, 5000, 0, 0), -1);
    }
    Bytes content = random_bytes(4096, 1);
    int fd = make_file(too_small ? "small" : "none", content);
    EXPECT_EQ(cached(fd, 1000, 100), slice(content, 1000, 100));
    EXPECT_EQ(kc.read_requests, 1u);
    EXPECT_EQ(kc.reads, 1u);
    Bytes data = random_bytes(300, 2);
    EXPECT_EQ(write(fd, 2000, data, true), 0);  // a delayed write still reaches the file
    put(content, 2000, data);
    EXPECT_EQ(on_disk(fd), content);
    EXPECT_EQ(kc.write_requests, 1u);
    EXPECT_EQ(kc.writes, 1u);
    EXPECT_EQ(key_cache_insert(&kc, fd, 0, 3, data.data(), data.size()), 0);
    EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
    EXPECT_EQ(on_disk(fd), content);
    Bytes past(10);
    EXPECT_EQ(key_cache_read(&kc, fd, 4090, 3, past.data(), 10, 1024, 0), nullptr);
    end_key_cache(&kc, true);
  }
}

TEST_F(KeyCacheTest, ARangeAcrossTwoBlocks) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  Bytes content = random_bytes(4096, 3);
  int fd = make_file("f", content);
  EXPECT_EQ(cached(fd, 1000, 100), slice(content, 1000, 100));  // 24 + 76 bytes
  EXPECT_EQ(kc.read_requests, 2u);
  EXPECT_EQ(kc.reads, 2u);
  EXPECT_EQ(cached(fd, 0, 4096), content);
  EXPECT_EQ(kc.read_requests, 6u);
  EXPECT_EQ(kc.reads, 4u);  // blocks 0 and 1 were there already
}

TEST_F(KeyCacheTest, RangesPast4GiBAreRefused) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  int fd = make_file("big", {});
  ASSERT_EQ(ftruncate(fd, wz_off_t{1} << 32), 0);  // sparse
  // The last block below 4 GiB is fine.
  EXPECT_EQ(cached(fd, (wz_off_t{1} << 32) - 1024, 1024), Bytes(1024, 0));
  struct Case {
    wz_off_t position;
    size_t length;
  };
  for (const Case& c : {Case{0xFFFFFF00, 0x200}, Case{wz_off_t{1} << 32, 1}, Case{-1024, 10},
                        Case{0, (size_t{1} << 32) + 1}}) {
    SCOPED_TRACE(c.position);
    Bytes b(16);
    wz_errno = 0;
    EXPECT_EQ(key_cache_read(&kc, fd, c.position, 3, b.data(), c.length, 1024, 0), nullptr);
    EXPECT_EQ(wz_errno, EFBIG);
    EXPECT_EQ(key_cache_write(&kc, fd, c.position, 3, b.data(), c.length, 1024, 1), 1);
    EXPECT_EQ(key_cache_insert(&kc, fd, c.position, 3, b.data(), c.length), 1);
  }
  EXPECT_EQ(kc.blocks_changed, 0u);
}

TEST_F(KeyCacheTest, DelayedWritesReadWhatTheyDoNotCover) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  Bytes content = random_bytes(4096, 4);
  int fd = make_file("f", content);
  Bytes expect = content;

  // A whole block needs no read: a descriptor that cannot read is enough.
  int write_only = make_file("w", content, O_WRONLY);
  Bytes whole = random_bytes(1024, 5);
  EXPECT_EQ(write(write_only, 0, whole, true), 0);
  EXPECT_EQ(kc.blocks_changed, 1u);
  EXPECT_EQ(on_disk(write_only), content);
  EXPECT_EQ(flush_key_blocks(&kc, write_only, FLUSH_KEEP), 0);
  EXPECT_EQ(slice(on_disk(write_only), 0, 1024), whole);
  EXPECT_EQ(kc.blocks_changed, 0u);

  // The first half of a block: the whole block is read first, so a later
  // change of the file behind the cache is not seen, and the flush writes
  // the block's valid range, read bytes included.
  Bytes half = random_bytes(512, 6);
  EXPECT_EQ(write(fd, 1024, half, true), 0);
  put(expect, 1024, half);
  write_behind(fd, 1536, Bytes(512, 0x11));
  EXPECT_EQ(cached(fd, 1024, 1024), slice(expect, 1024, 1024));

  // The second half: only the first half is read, and the flush writes
  // only [offset, length) = [512, 1024).
  Bytes second = random_bytes(512, 7);
  EXPECT_EQ(write(fd, 2048 + 512, second, true), 0);
  put(expect, 2048 + 512, second);
  write_behind(fd, 2048, Bytes(512, 0x22));
  EXPECT_EQ(cached(fd, 2048, 1024), slice(expect, 2048, 1024));
  EXPECT_EQ(kc.blocks_changed, 2u);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
  EXPECT_EQ(kc.blocks_changed, 0u);
  put(expect, 2048, Bytes(512, 0x22));
  EXPECT_EQ(on_disk(fd), expect);

  // Release frees the file's blocks.
  uint32_t unused = kc.blocks_unused;
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_RELEASE), 0);
  EXPECT_EQ(kc.blocks_unused, unused + 2);
}

TEST_F(KeyCacheTest, FlushTypes) {
  struct Case {
    key_cache_flush_type type;
    bool disabled;  // wz_disable_flush_key_blocks
    bool written;
    bool dropped;
  };
  const Case cases[] = {
      {FLUSH_KEEP, false, true, false},           {FLUSH_KEEP, true, false, false},
      {FLUSH_RELEASE, false, true, true},         {FLUSH_RELEASE, true, true, true},
      {FLUSH_IGNORE_CHANGED, false, false, true}, {FLUSH_FORCE_WRITE, true, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " disabled " << c.disabled);
    ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
    Bytes content = random_bytes(8192, 10 + n);
    int fd = make_file("f" + std::to_string(n++), content);
    Bytes changed = content;
    for (int page : {5, 1, 3}) {
      Bytes data = random_bytes(1024, 100 + page);
      ASSERT_EQ(write(fd, page * 1024, data, true), 0);
      put(changed, page * 1024, data);
    }
    EXPECT_EQ(cached(fd, 0, 1024), slice(content, 0, 1024));  // and one clean block
    wz_disable_flush_key_blocks = c.disabled;
    EXPECT_EQ(flush_key_blocks(&kc, fd, c.type), 0);
    wz_disable_flush_key_blocks = 0;
    EXPECT_EQ(on_disk(fd), c.written ? changed : content);
    EXPECT_EQ(kc.blocks_changed, c.written || c.dropped ? 0u : 3u);
    EXPECT_EQ(kc.blocks_unused, c.dropped ? 8u : 4u);
    // What the cache serves afterwards: the changes, unless they were dropped.
    EXPECT_EQ(cached(fd, 0, 8192), c.dropped && !c.written ? content : changed);
    end_key_cache(&kc, false);
  }
  key_cache empty{};
  EXPECT_EQ(flush_key_blocks(&empty, 3, FLUSH_KEEP), 0);
}

TEST_F(KeyCacheTest, ThousandsOfChangedBlocksInOneFlush) {
  ASSERT_GE(init_key_cache(&kc, 1024, 4000 * 1300, 0, 0), 3000);
  int fd = make_file("f", Bytes(3000 * 1024, 0));
  Bytes expect(3000 * 1024);
  std::vector<int> pages(3000);
  for (int i = 0; i < 3000; i++) pages[i] = i;
  std::shuffle(pages.begin(), pages.end(), std::mt19937(11));
  for (int page : pages) {
    Bytes data = random_bytes(1024, page);
    ASSERT_EQ(write(fd, wz_off_t{page} * 1024, data, true), 0);
    put(expect, size_t(page) * 1024, data);
  }
  EXPECT_EQ(kc.blocks_changed, 3000u);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
  EXPECT_EQ(kc.writes, 3000u);
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(on_disk(fd), expect);
}

TEST_F(KeyCacheTest, EvictionIsLeastRecentlyUsedByDefault) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  constexpr int kPages = 20;
  Bytes content = random_bytes(kPages * 1024, 12);
  int fd = make_file("f", content);
  std::list<int> lru;  // most recent first
  std::mt19937 gen(13);
  for (int i = 0; i < 2000; i++) {
    int page = int(gen() % kPages);
    auto it = std::find(lru.begin(), lru.end(), page);
    bool miss = it == lru.end();
    if (!miss) lru.erase(it);
    lru.push_front(page);
    if (lru.size() > 8) lru.pop_back();

    uint32_t reads = kc.reads;
    if (gen() % 4 == 0) {  // a whole-page delayed write uses the page like a read
      Bytes data = random_bytes(1024, i);
      ASSERT_EQ(write(fd, page * 1024, data, true), 0);
      put(content, size_t(page) * 1024, data);
    } else {
      ASSERT_EQ(cached(fd, page * 1024, 1024), slice(content, size_t(page) * 1024, 1024));
    }
    ASSERT_EQ(kc.reads - reads, miss ? 1u : 0u) << "access " << i << " page " << page;
  }
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_RELEASE), 0);
  EXPECT_EQ(on_disk(fd), content);
}

TEST_F(KeyCacheTest, HotBlocksOutliveAScanUntilTheyAge) {
  struct Case {
    uint32_t division_limit;
    uint32_t age_threshold;
    bool survives;
  };
  // 8 blocks: pages 0 and 1 are used twice at level 2, then 7 new pages
  // are read once.  Plain LRU evicts page 0; as a hot block it stays,
  // unless it ages (threshold 4 request ends) before the scan is over.
  const Case cases[] = {{0, 0, false}, {25, 100, true}, {25, 50, false}};
  Bytes content = random_bytes(20 * 1024, 14);
  int fd = make_file("f", content);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.division_limit << "% / " << c.age_threshold << "%");
    ASSERT_EQ(init_key_cache(&kc, 1024, 10000, c.division_limit, c.age_threshold), 8);
    for (int page = 0; page < 8; page++) cached(fd, page * 1024, 1024, 2);
    cached(fd, 0, 1024, 2);
    cached(fd, 1024, 1024, 2);
    for (int page = 8; page < 15; page++) cached(fd, page * 1024, 1024, 2);
    uint32_t reads = kc.reads;
    EXPECT_EQ(cached(fd, 0, 1024, 2), slice(content, 0, 1024));
    EXPECT_EQ(kc.reads == reads, c.survives);
    end_key_cache(&kc, false);
  }
}

TEST_F(KeyCacheTest, WriteThroughIsNotUndoneByAStaleVictim) {
  // Page 1 holds delayed changes and is the least recently used block; a
  // write-through of pages 0 and 1 needs a block for page 0 first, and that
  // victim's write-back must not put the older bytes of page 1 back over
  // the new ones.
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  Bytes content = random_bytes(10 * 1024, 40);
  int fd = make_file("f", content);
  ASSERT_EQ(write(fd, 1024, random_bytes(1024, 41), true), 0);
  for (int page = 2; page < 9; page++) cached(fd, page * 1024, 1024);
  Bytes fresh = random_bytes(2048, 42);
  EXPECT_EQ(write(fd, 0, fresh, false), 0);
  put(content, 0, fresh);
  EXPECT_EQ(on_disk(fd), content);
  EXPECT_EQ(cached(fd, 0, 2048), fresh);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_RELEASE), 0);
  EXPECT_EQ(on_disk(fd), content);
}

// ---- Failures ----------------------------------------------------------------

// A write-through whose first block is in error still reaches the file for
// its whole range, and the blocks after it take their parts: a change
// delayed in one of them must not later be written over the newer bytes.
TEST_F(KeyCacheTest, AWriteThroughPastABlockInErrorKeepsTheCacheCurrent) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  Bytes content = random_bytes(100, 43);
  int fd = make_file("f", content);
  Bytes b(200);
  ASSERT_EQ(key_cache_read(&kc, fd, 0, 3, b.data(), 200, 1024, 0), nullptr);  // page 0 in error
  ASSERT_EQ(write(fd, 1024, random_bytes(1024, 44), true), 0);  // page 1 changed
  Bytes fresh = random_bytes(2048, 45);
  EXPECT_EQ(write(fd, 0, fresh, false), 1);
  EXPECT_EQ(on_disk(fd), fresh);
  EXPECT_EQ(cached(fd, 1024, 1024), slice(fresh, 1024, 1024));
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
  EXPECT_EQ(on_disk(fd), fresh);
}

TEST_F(KeyCacheTest, ShortReadsNeverLeakAnEarlierPage) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  int old_pages = make_file("old", Bytes(8 * 1024, 0xAA));
  cached(old_pages, 0, 8 * 1024);  // every buffer now holds 0xAA

  Bytes tail = random_bytes(100, 15);
  int fd = make_file("short", tail);
  wz_errno = 0;
  Bytes b(200);
  EXPECT_EQ(key_cache_read(&kc, fd, 0, 3, b.data(), 200, 1024, 0), nullptr);  // past the end
  EXPECT_EQ(wz_errno, -1);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_RELEASE), 0);  // drop the page in error

  EXPECT_EQ(cached(fd, 0, 50), slice(tail, 0, 50));  // reads 100 bytes into a reused buffer
  Bytes head = random_bytes(10, 16), far = random_bytes(100, 17);
  EXPECT_EQ(write(fd, 0, head, true), 0);
  EXPECT_EQ(write(fd, 200, far, true), 0);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
  Bytes expect = tail;
  put(expect, 0, head);
  put(expect, 100, Bytes(100, 0));  // never old bytes between the file's end and the write
  put(expect, 200, far);
  EXPECT_EQ(on_disk(fd), expect);
}

TEST_F(KeyCacheTest, AFailedReadLeavesNothingToWrite) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  Bytes content = random_bytes(4096, 18);
  int fd = make_file("f", content, O_WRONLY);
  Bytes b(100);
  wz_errno = 0;
  EXPECT_EQ(key_cache_read(&kc, fd, 100, 3, b.data(), 100, 1024, 0), nullptr);
  EXPECT_EQ(wz_errno, EBADF);
  // The page is in error: neither a part nor the whole block is taken.
  EXPECT_EQ(write(fd, 200, random_bytes(100, 19), true), 1);
  EXPECT_EQ(write(fd, 0, random_bytes(1024, 20), true), 1);
  // A part of a page not yet cached must be read first, and that fails.
  EXPECT_EQ(write(fd, 2048 + 10, random_bytes(500, 21), true), 1);
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
  EXPECT_EQ(on_disk(fd), content);
}

TEST_F(KeyCacheTest, WriteErrors) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  constexpr wz_off_t kFar = 100 * 1024;  // past the limit below
  Bytes content = random_bytes(16 * 1024, 22);
  int pages = make_file("pages", content);
  int grow = make_file("grow", {});
  Bytes far = random_bytes(1024, 23);
  cached(pages, 0, 1024);
  {
    FileSizeLimit limit(64 * 1024);
    // Write-through: the file refuses, and the cache keeps nothing of it.
    uint32_t unused = kc.blocks_unused;
    wz_errno = 0;
    EXPECT_EQ(write(grow, kFar, far, false), 1);
    EXPECT_EQ(wz_errno, EFBIG);
    EXPECT_EQ(kc.blocks_unused, unused);
    EXPECT_EQ(kc.blocks_changed, 0u);

    // A flush reports the first write error in errno and drops nothing it
    // could not write, whatever its type: the block stays changed and is
    // still what reads get.  Only ignore-changed drops it.
    ASSERT_EQ(write(grow, kFar, far, true), 0);
    for (key_cache_flush_type type : {FLUSH_KEEP, FLUSH_RELEASE, FLUSH_FORCE_WRITE}) {
      SCOPED_TRACE(testing::Message() << "flush type " << type);
      errno = 0;
      EXPECT_EQ(flush_key_blocks(&kc, grow, type), 1);
      EXPECT_EQ(errno, EFBIG);
      EXPECT_EQ(kc.blocks_changed, 1u);
      EXPECT_EQ(cached(grow, kFar, 1024), far);
    }
    EXPECT_EQ(flush_key_blocks(&kc, grow, FLUSH_IGNORE_CHANGED), 0);
    EXPECT_EQ(kc.blocks_changed, 0u);
    EXPECT_EQ(flush_key_blocks(&kc, pages, FLUSH_RELEASE), 0);
    ASSERT_EQ(kc.blocks_unused, 8u);

    // A victim that cannot be written back stays changed on its page; only
    // the request that needed its block fails.
    ASSERT_EQ(write(grow, kFar, far, true), 0);  // the least recently used block
    for (int page = 0; page < 7; page++) cached(pages, page * 1024, 1024);
    Bytes b(1024);
    wz_errno = 0;
    EXPECT_EQ(key_cache_read(&kc, pages, 7 * 1024, 3, b.data(), 1024, 1024, 0), nullptr);
    EXPECT_EQ(wz_errno, EFBIG);
    EXPECT_EQ(kc.blocks_changed, 1u);
    uint32_t reads = kc.reads;
    EXPECT_EQ(cached(grow, kFar, 1024), far);
    EXPECT_EQ(kc.reads, reads);  // still cached
    EXPECT_EQ(cached(pages, 7 * 1024, 1024), slice(content, 7 * 1024, 1024));
  }
  EXPECT_EQ(flush_key_blocks(&kc, grow, FLUSH_KEEP), 0);
  Bytes disk = on_disk(grow);
  ASSERT_EQ(disk.size(), size_t(kFar) + 1024);
  EXPECT_EQ(slice(disk, kFar, 1024), far);
}

// A flush that fails part-way writes every block it can, keeps the others
// changed and passes them by (it ends), and the next flush writes them.
TEST_F(KeyCacheTest, TheNextFlushWritesWhatAFailedOneCouldNot) {
  ASSERT_GT(init_key_cache(&kc, 1024, 64 * 1024, 0, 0), 0);
  int fd = make_file("grow", random_bytes(8 * 1024, 70));
  Bytes expected = on_disk(fd);
  expected.resize(20 * 1024);
  // Changed blocks on both sides of the limit, written in either order.
  for (wz_off_t at : {wz_off_t{18 * 1024}, wz_off_t{1024}, wz_off_t{12 * 1024}, wz_off_t{5 * 1024},
                      wz_off_t{19 * 1024}}) {
    Bytes data = random_bytes(1024, static_cast<uint32_t>(at));
    ASSERT_EQ(write(fd, at, data, true), 0);
    put(expected, static_cast<size_t>(at), data);
  }
  {
    FileSizeLimit limit(16 * 1024);
    errno = 0;
    EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(kc.blocks_changed, 2u);
    EXPECT_EQ(on_disk(fd), slice(expected, 0, 13 * 1024));  // up to the last block it could write
    // Still full: the next flush fails the same way.
    EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 1);
    EXPECT_EQ(kc.blocks_changed, 2u);
  }
  EXPECT_EQ(cached(fd, 18 * 1024, 2048), slice(expected, 18 * 1024, 2048));
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_RELEASE), 0);
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(on_disk(fd), expected);
}

// ---- Resize, insert, counters ------------------------------------------------

TEST_F(KeyCacheTest, ResizeWritesOutChangedBlocksAndStartsAgain) {
  key_cache never{};
  EXPECT_EQ(resize_key_cache(&never, 1024, 20000, 0, 0), -1);

  int first = init_key_cache(&kc, 1024, 20000, 0, 0);
  ASSERT_GT(first, 0);
  Bytes a = random_bytes(6 * 1024, 24), b = random_bytes(6 * 1024, 25);
  int fa = make_file("a", a), fb = make_file("b", b);
  std::mt19937 gen(26);
  for (int i = 0; i < 12; i++) {
    Bytes& shadow = i % 2 ? a : b;
    int fd = i % 2 ? fa : fb;
    size_t at = gen() % 5000, n = 1 + gen() % 1000;
    Bytes data = random_bytes(n, 27 + i);
    ASSERT_EQ(write(fd, wz_off_t(at), data, true), 0);
    put(shadow, at, data);
  }
  ASSERT_GT(kc.blocks_changed, 0u);
  int second = resize_key_cache(&kc, 2048, 60000, 0, 0);
  EXPECT_GT(second, 0);
  EXPECT_EQ(kc.block_count, second);
  EXPECT_EQ(kc.block_size, 2048u);
  EXPECT_EQ(kc.usable, 1);
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(on_disk(fa), a);
  EXPECT_EQ(on_disk(fb), b);
  EXPECT_EQ(cached(fa, 0, a.size()), a);

  EXPECT_EQ(resize_key_cache(&kc, 2048, 60000, 50, 0), second);  // same sizes: only the limits
  EXPECT_EQ(kc.min_warm, uint32_t(50 * second / 100 + 1));
  EXPECT_EQ(kc.reads, 3u);  // the blocks read above are still there
}

// A resize whose write-out fails for one file still writes out every other
// file, and leaves the cache as it was, usable, with the block it could not
// write still changed: a cache made unusable would read past that change
// and never write it.  Once it is written the resize goes through.
TEST_F(KeyCacheTest, AFailedResizeWritesOutTheOtherFilesAndKeepsTheCache) {
  const int blocks = init_key_cache(&kc, 1024, 20000, 0, 0);
  ASSERT_GT(blocks, 0);
  int grow = make_file("grow", {});
  Bytes content = random_bytes(4096, 35);
  int keep = make_file("keep", content);
  // The list of the file that fails is written out first.
  ASSERT_LT(grow & 127, keep & 127);
  Bytes change = random_bytes(1024, 36), far = random_bytes(1024, 37);
  ASSERT_EQ(write(grow, 100 * 1024, far, true), 0);
  ASSERT_EQ(write(keep, 2048, change, true), 0);
  put(content, 2048, change);
  {
    FileSizeLimit limit(64 * 1024);
    EXPECT_EQ(resize_key_cache(&kc, 1024, 40000, 0, 0), 0);
  }
  EXPECT_EQ(kc.usable, 1);
  EXPECT_EQ(kc.block_count, blocks);
  EXPECT_EQ(kc.blocks_changed, 1u);
  EXPECT_EQ(on_disk(keep), content);
  EXPECT_EQ(cached(grow, 100 * 1024, 1024), far);
  EXPECT_EQ(flush_key_blocks(&kc, grow, FLUSH_KEEP), 0);
  EXPECT_EQ(slice(on_disk(grow), 100 * 1024, 1024), far);
  EXPECT_GT(resize_key_cache(&kc, 1024, 40000, 0, 0), 0);
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(cached(keep, 0, 4096), content);
}

// The checker sets the cache up for one table, flushes the table's blocks
// with release, ends the cache and sets it up again for the next table,
// whose index file usually gets the same descriptor.  Between the tables
// (and for the checks that do not set it up) requests go to the file.  A
// release that fails leaves the cache set up, holding the block it could
// not write; the caller drops it before it closes the file, so that
// nothing of it reaches the next file with that descriptor.
TEST_F(KeyCacheTest, OneSetUpPerTableAsTheCheckerUsesIt) {
  constexpr size_t kSize = 16 * 1024;
  constexpr wz_off_t kFar = 100 * 1024;  // past the limit of the failing table
  for (bool failing_release : {false, true}) {
    SCOPED_TRACE(failing_release ? "failing release" : "release");
    int previous = -1;
    for (int table = 0; table < 3; table++) {
      SCOPED_TRACE(testing::Message() << "table " << table);
      Bytes content = random_bytes(kSize, 40 + table);
      std::string name = "t" + std::to_string(failing_release) + std::to_string(table);
      int fd = make_file(name, content);
      if (previous >= 0) {
        EXPECT_EQ(fd, previous);  // the descriptor comes back
      }
      int blocks = init_key_cache(&kc, 1024, 520192, 0, 0);
      if (failing_release && table == 1) {
        EXPECT_EQ(blocks, 0);  // still set up from the table before
      } else {
        EXPECT_GT(blocks, 0);
      }
      std::mt19937 gen(50 + table);
      for (int op = 0; op < 200; op++) {
        size_t at = gen() % kSize, n = 1 + gen() % std::min<size_t>(2048, kSize - at);
        if (gen() % 2) {
          ASSERT_EQ(cached(fd, wz_off_t(at), n), slice(content, at, n));
        } else {
          Bytes data = random_bytes(n, gen());
          ASSERT_EQ(write(fd, wz_off_t(at), data, true), 0);
          put(content, at, data);
        }
      }
      int result;
      if (failing_release && table == 0) {
        ASSERT_EQ(write(fd, kFar, random_bytes(1024, 60), true), 0);
        FileSizeLimit limit(64 * 1024);
        result = flush_key_blocks(&kc, fd, FLUSH_RELEASE);
      } else {
        result = flush_key_blocks(&kc, fd, FLUSH_RELEASE);
      }
      EXPECT_EQ(result, failing_release && table == 0 ? 1 : 0);
      EXPECT_EQ(slice(on_disk(fd), 0, kSize), content);
      if (result) {
        EXPECT_EQ(kc.blocks_changed, 1u);
        EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_IGNORE_CHANGED), 0);
      }
      EXPECT_EQ(kc.blocks_changed, 0u);
      EXPECT_EQ(kc.blocks_unused, uint32_t(kc.block_count));  // nothing of the file is left
      if (result == 0) {
        end_key_cache(&kc, true);
        // Not set up: straight to the file.
        Bytes data = random_bytes(100, 61);
        EXPECT_EQ(write(fd, 5000, data, true), 0);
        put(content, 5000, data);
        EXPECT_EQ(cached(fd, 4900, 300), slice(content, 4900, 300));
        EXPECT_EQ(slice(on_disk(fd), 0, kSize), content);
        EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_RELEASE), 0);
      }
      close(fd);
      previous = fd;
    }
    end_key_cache(&kc, true);
  }
}

TEST_F(KeyCacheTest, InsertFillsPagesAsIfRead) {
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  Bytes content = random_bytes(3 * 1024, 28);
  int fd = make_file("f", content);
  Bytes page = random_bytes(1024, 29);
  EXPECT_EQ(key_cache_insert(&kc, fd, 0, 3, page.data(), 1024), 0);
  EXPECT_EQ(cached(fd, 0, 1024), page);
  Bytes other = random_bytes(1024, 30);
  EXPECT_EQ(key_cache_insert(&kc, fd, 0, 3, other.data(), 1024), 0);  // cached pages stay
  EXPECT_EQ(cached(fd, 0, 1024), page);

  // Inside a block: what comes before the range is the file's.
  Bytes part = random_bytes(200, 31);
  EXPECT_EQ(key_cache_insert(&kc, fd, 1024 + 100, 3, part.data(), 200), 0);
  Bytes expect = slice(content, 1024, 100);
  put(expect, 100, part);
  EXPECT_EQ(cached(fd, 1024, 300), expect);
  // The page ends with the inserted bytes.
  Bytes b(1024);
  wz_errno = 0;
  EXPECT_EQ(key_cache_read(&kc, fd, 1024, 3, b.data(), 1024, 1024, 0), nullptr);
  EXPECT_EQ(wz_errno, -1);
  EXPECT_EQ(on_disk(fd), content);  // inserting never writes
}

TEST_F(KeyCacheTest, CountersAndTheirReset) {
  key_cache never{};
  EXPECT_EQ(reset_key_cache_counters("default", &never), 0);
  ASSERT_EQ(init_key_cache(&kc, 1024, 10000, 0, 0), 8);
  int fd = make_file("f", random_bytes(4096, 32));
  cached(fd, 0, 2048);
  cached(fd, 0, 2048);
  EXPECT_EQ(kc.read_requests, 4u);
  EXPECT_EQ(kc.reads, 2u);
  ASSERT_EQ(write(fd, 0, random_bytes(10, 33), true), 0);
  EXPECT_EQ(kc.write_requests, 1u);
  EXPECT_EQ(kc.writes, 0u);
  EXPECT_EQ(kc.dirty_total, 1u);
  ASSERT_EQ(write(fd, 3000, random_bytes(10, 34), false), 0);
  EXPECT_EQ(kc.write_requests, 2u);
  EXPECT_EQ(kc.writes, 1u);
  EXPECT_EQ(reset_key_cache_counters("default", &kc), 0);
  EXPECT_EQ(kc.read_requests + kc.reads + kc.write_requests + kc.writes + kc.dirty_total, 0u);
  EXPECT_EQ(flush_key_blocks(&kc, fd, FLUSH_KEEP), 0);
  EXPECT_EQ(kc.writes, 1u);
  EXPECT_EQ(kc.dirty_total, 0u);  // not below zero after the reset
  EXPECT_EQ(kc.blocks_changed, 0u);
}

// ---- Random operations against shadow copies -----------------------------------

struct RandomCase {
  uint32_t block_size;
  size_t memory;
  uint32_t division_limit;
  uint32_t age_threshold;
  uint32_t seed;
};

void PrintTo(const RandomCase& c, std::ostream* os) {
  *os << c.block_size << "-byte blocks, " << c.memory << " bytes, limits " << c.division_limit
      << "/" << c.age_threshold << ", seed " << c.seed;
}

class KeyCacheRandom : public KeyCacheTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(KeyCacheRandom, OperationsMatchShadowCopies) {
  const RandomCase& c = GetParam();
  ASSERT_GT(init_key_cache(&kc, c.block_size, c.memory, c.division_limit, c.age_threshold), 0);
  const size_t bs = c.block_size, size = 24 * bs;
  std::mt19937 gen(c.seed);
  std::vector<int> fds;
  std::vector<Bytes> shadow;
  for (int i = 0; i < 3; i++) {
    shadow.push_back(random_bytes(size, c.seed * 10 + i));
    fds.push_back(make_file("f" + std::to_string(i), shadow.back()));
  }
  for (int op = 0; op < 4000; op++) {
    int f = int(gen() % 3);
    size_t at = gen() % size;
    size_t n = 1 + gen() % std::min(3 * bs, size - at);
    unsigned kind = gen() % 100;
    SCOPED_TRACE(testing::Message() << "op " << op << " kind " << kind << " file " << f << " at "
                                    << at << " length " << n);
    if (kind < 40) {
      ASSERT_EQ(cached(fds[f], wz_off_t(at), n), slice(shadow[f], at, n));
    } else if (kind < 75) {
      Bytes data = random_bytes(n, gen());
      ASSERT_EQ(write(fds[f], wz_off_t(at), data, kind % 3 != 0), 0);
      put(shadow[f], at, data);
    } else if (kind < 85) {
      size_t page = at / bs * bs;  // what the file holds, as if just read
      ASSERT_EQ(key_cache_insert(&kc, fds[f], wz_off_t(page), 3, shadow[f].data() + page, bs), 0);
    } else {
      auto type = key_cache_flush_type(gen() % 4);
      ASSERT_EQ(flush_key_blocks(&kc, fds[f], type), 0);
      if (type == FLUSH_IGNORE_CHANGED)
        shadow[f] = on_disk(fds[f]);  // the changes still in the cache are gone
      else
        ASSERT_EQ(on_disk(fds[f]), shadow[f]);
    }
  }
  for (int f = 0; f < 3; f++) {
    EXPECT_EQ(flush_key_blocks(&kc, fds[f], FLUSH_RELEASE), 0);
    EXPECT_EQ(on_disk(fds[f]), shadow[f]);
  }
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(kc.blocks_unused, uint32_t(kc.block_count));
  EXPECT_EQ(kc.warm_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Mixes, KeyCacheRandom,
                         ::testing::Values(RandomCase{1024, 10000, 0, 0, 1},
                                           RandomCase{1024, 30000, 30, 20, 2},
                                           RandomCase{512, 12000, 0, 0, 3},
                                           RandomCase{2048, 40000, 50, 5, 4},
                                           RandomCase{16, 4000, 40, 100, 5}),
                         [](const ::testing::TestParamInfo<RandomCase>& info) {
                           const RandomCase& c = info.param;
                           return "Block" + std::to_string(c.block_size) + "Memory" +
                                  std::to_string(c.memory) + "Seed" + std::to_string(c.seed);
                         });

}  // namespace
