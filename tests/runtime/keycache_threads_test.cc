// The key cache shared by threads: requests that wait for a block, for a
// page being switched, and a mix of readers and writers checked against
// per-thread shadow copies.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wz_file.h"
#include "runtime/wz_keycache.h"
#include "runtime/wz_sys.h"
#include "tests/runtime/keycache_bytes.h"
#include "tests/support/test_support.h"

// pwrite(2) is defined here, so that a test can hold a write of the cache
// in flight for as long as it needs: on the descriptor a test names, the
// first write waits until the test lets it go.  Every other write goes to
// the system at once.
namespace {

class held_write {
 public:
  void hold(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_ = 0;
    released_ = false;
    fd_.store(fd);
  }
  // The first write on the descriptor has arrived and waits.
  void wait_for_arrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return arrived_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    fd_.store(-1);
    changed_.notify_all();
  }
  void pass(int fd) {
    if (fd < 0 || fd != fd_.load()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (arrived_++ > 0) return;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }

 private:
  std::atomic<int> fd_{-1};
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};
held_write held;

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t count, off_t pos) {
  held.pass(fd);
  return syscall(SYS_pwrite64, fd, data, count, pos);
}

namespace {

using keycache_test::Bytes;
using keycache_test::random_bytes;
using keycache_test::slice;

// A field of the cache, read under its mutex.
template <typename Field>
Field locked_read(key_cache* kc, const Field& field) {
  pthread_mutex_lock(&kc->lock);
  Field value = field;
  pthread_mutex_unlock(&kc->lock);
  return value;
}

uint32_t users_of(key_cache* kc) { return locked_read(kc, kc->users); }

// Waits until a field of the cache, read under its mutex, has a value.
template <typename Field>
void wait_for_value(key_cache* kc, const Field& field, Field value, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (locked_read(kc, field) != value) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until n requests are inside the cache.  A request counts itself
// under the mutex and keeps it until it sleeps or does I/O, so once the
// count is seen the request is waiting.
void wait_for_users(key_cache* kc, uint32_t n) { wait_for_value(kc, kc->users, n, "users"); }

// A thread of its own with a runtime thread record; its record is
// published so that the test can ask it to stop waiting.
class Worker {
 public:
  template <typename F>
  explicit Worker(F body) {
    thread_ = std::thread([this, body] {
      wz_thread_init();
      record_.store(_wz_thread_var());
      body();
      wz_thread_end();
    });
    while (!record_.load()) std::this_thread::yield();
  }
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  void abort() { record_.load()->abort = 1; }
  void join() { thread_.join(); }

 private:
  std::atomic<wz_thread_var*> record_{nullptr};
  std::thread thread_;
};

struct ReadResult {
  bool ok = false;
  int error = 0;
  Bytes data;
};

// Reads through the cache from a worker thread.
auto reader(key_cache* kc, int fd, wz_off_t at, size_t n, ReadResult* result) {
  return [=] {
    result->data.assign(n, 0);
    result->ok = key_cache_read(kc, fd, at, 3, result->data.data(), n, kc->block_size, 0) != nullptr;
    result->error = wz_errno;
  };
}

// A cache of two blocks, both holding changes for /dev/full, where every
// write-back meets a full disk and waits (a second at a time) until its
// thread is asked to stop; and a file of 32 pages of 16 bytes.
class KeyCacheStuckWriteBacks : public ::testing::Test {
 protected:
  void SetUp() override {
    wz_init();
    saved_wait_ = wz_disk_full_wait_secs;
    wz_disk_full_wait_secs = 1;
    // 16-byte blocks: the smallest memory for which the first estimate is
    // 8 blocks leaves room for two.
    ASSERT_EQ(init_key_cache(&kc, 16, 8 * (16 + KEY_CACHE_BLOCK_OVERHEAD), 0, 0), 2);
    full = open("/dev/full", O_RDWR);
    ASSERT_GE(full, 0);
    content = random_bytes(32 * 16, 50);
    wz_test::write_file(dir.file("data"), std::string(content.begin(), content.end()));
    data = open(dir.file("data").c_str(), O_RDONLY);
    ASSERT_GE(data, 0);
    ASSERT_EQ(key_cache_write(&kc, full, 0, 3, page0.data(), 16, 16, 1), 0);
    ASSERT_EQ(key_cache_write(&kc, full, 16, 3, page1.data(), 16, 16, 1), 0);
    ASSERT_EQ(kc.blocks_unused, 0u);
  }
  void TearDown() override {
    end_key_cache(&kc, true);
    close(full);
    close(data);
    wz_disk_full_wait_secs = saved_wait_;
  }

  Bytes cached(int fd, wz_off_t at) {
    Bytes b(16);
    EXPECT_NE(key_cache_read(&kc, fd, at, 3, b.data(), 16, 16, 0), nullptr);
    return b;
  }

  wz_test::CaptureFd quiet{2};  // the disk-full messages
  wz_test::TempDir dir;
  key_cache kc{};
  int full = -1, data = -1;
  Bytes content, page0 = random_bytes(16, 51), page1 = random_bytes(16, 52);

 private:
  uint32_t saved_wait_ = 0;
};

// Requests for new pages hold both blocks while their write-backs wait,
// the next one waits for a block, a read of a switching block's old page
// is served, and a write to it waits until the switch is over.
TEST_F(KeyCacheStuckWriteBacks, WaitingForBlocksAndSwitches) {
  ReadResult a, b, c;
  Worker wa(reader(&kc, data, 0, 16, &a));  // takes page 0's block, stuck writing it back
  wait_for_users(&kc, 1);
  Worker wb(reader(&kc, data, 16, 16, &b));  // takes page 1's block, stuck too
  wait_for_users(&kc, 2);
  Worker wc(reader(&kc, data, 32, 16, &c));  // no block left: waits for one
  wait_for_users(&kc, 3);

  // The old page of a switching block is still served.
  EXPECT_EQ(cached(full, 0), page0);

  // A write to it waits until the switch is over.
  Bytes page1_new = random_bytes(16, 53);
  int written = -1;
  Worker we([&] { written = key_cache_write(&kc, full, 16, 3, page1_new.data(), 16, 16, 1); });
  wait_for_users(&kc, 4);

  // A gives up: its block stays changed on page 0 and is released, which
  // wakes C; C takes that block and gets stuck the same way until it is
  // asked to stop as well.
  wa.abort();
  wa.join();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, ENOSPC);
  wc.abort();
  wc.join();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, ENOSPC);
  // B gives up: page 1 keeps its block, and the waiting write goes into it.
  wb.abort();
  wb.join();
  EXPECT_FALSE(b.ok);
  we.join();
  EXPECT_EQ(written, 0);

  EXPECT_EQ(kc.blocks_changed, 2u);
  EXPECT_EQ(users_of(&kc), 0u);
  // Both pages are still cached (the device itself reads as zeros).
  EXPECT_EQ(cached(full, 0), page0);
  EXPECT_EQ(cached(full, 16), page1_new);
  // Once the changes are dropped the blocks serve other pages again.
  EXPECT_EQ(flush_key_blocks(&kc, full, FLUSH_IGNORE_CHANGED), 0);
  EXPECT_EQ(kc.blocks_unused, 2u);
  EXPECT_EQ(cached(data, 32), slice(content, 32, 16));
}

// So many requests for other pages wait for a block that every hash link
// is taken: the next request waits for a link.  The waiters are asked
// beforehand not to wait for a full disk, so each one that gets a block
// fails at once and wakes the next; the first link to come free goes to
// the request that waits for one.
TEST_F(KeyCacheStuckWriteBacks, WaitingForHashLinks) {
  ASSERT_EQ(kc.hash_link_count, 16);
  // Pages 0 and 1 hold the two blocks while their write-backs wait; with
  // the two /dev/full pages that is 4 links.  Pages 2 to 13 wait for a
  // block with 12 more, and page 14 finds none left.
  constexpr int kReaders = 15;
  std::vector<ReadResult> results(kReaders);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kReaders; i++) {
    workers.push_back(std::make_unique<Worker>(reader(&kc, data, i * 16, 16, &results[i])));
    if (i >= 2) workers.back()->abort();
    wait_for_users(&kc, uint32_t(i + 1));
  }
  EXPECT_EQ(kc.hash_links_used, 16);
  workers[0]->abort();
  workers[1]->abort();
  workers.clear();  // joins
  for (int i = 0; i < kReaders; i++) {
    EXPECT_FALSE(results[i].ok) << "page " << i;
    EXPECT_EQ(results[i].error, ENOSPC) << "page " << i;
  }
  EXPECT_EQ(users_of(&kc), 0u);
  EXPECT_EQ(kc.blocks_changed, 2u);
  EXPECT_EQ(flush_key_blocks(&kc, full, FLUSH_IGNORE_CHANGED), 0);
  EXPECT_EQ(cached(data, 14 * 16), slice(content, 14 * 16, 16));
}

// A flush finds a changed block while a write-through of part of it waits
// for the full disk, and sets it aside until that write is over.  The
// block, still changed, must come back to the flush, whether the write
// ends while the flush waits for it (before, the flush then waited forever
// and the block was on no changed list) or while the flush is still
// writing its other blocks (before, the flush then ended without it).  The
// flush tries it, and the full disk refuses both pages: they stay changed.
TEST_F(KeyCacheStuckWriteBacks, AFlushWaitsForAWriteThroughOfAChangedBlock) {
  for (bool flush_waits_first : {true, false}) {
    SCOPED_TRACE(flush_waits_first ? "the flush waits first" : "the write ends first");
    Bytes part = random_bytes(8, 54);
    int through = -1;
    Worker wt([&] { through = key_cache_write(&kc, full, 0, 3, part.data(), 8, 16, 0); });
    wait_for_users(&kc, 1);  // holds page 0, waiting for the disk
    const uint32_t writes = locked_read(&kc, kc.writes);
    int flushed = -1, flush_errno = 0;
    Worker wf([&] {
      flushed = flush_key_blocks(&kc, full, FLUSH_KEEP);
      flush_errno = errno;
    });
    // The flush counts itself and sets page 0 aside in one hold of the
    // mutex, then writes page 1 to the full disk.
    wait_for_users(&kc, 2);
    if (flush_waits_first) {
      wf.abort();
      // Page 1 failed at once: counted in the same hold of the mutex in
      // which the flush starts to wait for page 0.
      wait_for_value(&kc, kc.writes, writes + 1, "page 1 tried");
    }
    wt.abort();
    wt.join();
    EXPECT_EQ(through, 1);
    if (!flush_waits_first) wf.abort();
    wf.join();
    EXPECT_EQ(flushed, 1);
    EXPECT_EQ(flush_errno, ENOSPC);
    EXPECT_EQ(locked_read(&kc, kc.writes), writes + 2);  // the flush came back for page 0
    EXPECT_EQ(kc.blocks_changed, 2u);
    EXPECT_EQ(users_of(&kc), 0u);
    EXPECT_EQ(cached(full, 16), page1);
    // Both pages again as at the start, for the next order.
    ASSERT_EQ(flush_key_blocks(&kc, full, FLUSH_IGNORE_CHANGED), 0);
    ASSERT_EQ(key_cache_write(&kc, full, 0, 3, page0.data(), 16, 16, 1), 0);
    ASSERT_EQ(key_cache_write(&kc, full, 16, 3, page1.data(), 16, 16, 1), 0);
  }
}

// A resize waits for the requests in progress before it drops every block.
// A delayed write that was waiting for a block when the resize began gets
// one only after the changed blocks were written out: it must not leave
// its bytes in a block the resize is about to drop.
TEST_F(KeyCacheStuckWriteBacks, AResizeLosesNoWriteThatWasWaiting) {
  ASSERT_EQ(flush_key_blocks(&kc, full, FLUSH_IGNORE_CHANGED), 0);
  ASSERT_EQ(kc.blocks_unused, 2u);
  int target = open(dir.file("data").c_str(), O_RDWR);
  ASSERT_GE(target, 0);
  Bytes zeros(16, 0), page = random_bytes(16, 55);
  // Two write-throughs to the full disk hold both blocks.
  int first = -1, second = -1, delayed = -1, resized = 0;
  Worker w1([&] { first = key_cache_write(&kc, full, 0, 3, zeros.data(), 16, 16, 0); });
  wait_for_users(&kc, 1);
  Worker w2([&] { second = key_cache_write(&kc, full, 16, 3, zeros.data(), 16, 16, 0); });
  wait_for_users(&kc, 2);
  Worker w3([&] { delayed = key_cache_write(&kc, target, 0, 3, page.data(), 16, 16, 1); });
  wait_for_users(&kc, 3);  // waits for a block
  Worker wr([&] { resized = resize_key_cache(&kc, 16, 20 * (16 + KEY_CACHE_BLOCK_OVERHEAD), 0, 0); });
  wait_for_value(&kc, kc.usable, uint8_t{0}, "the resize");  // waits for the requests
  // The first write-through gives up and frees its block; the delayed
  // write takes it.
  w1.abort();
  w1.join();
  EXPECT_EQ(first, 1);
  w3.join();
  EXPECT_EQ(delayed, 0);
  w2.abort();
  w2.join();
  wr.join();
  EXPECT_GT(resized, 2);
  EXPECT_EQ(kc.blocks_changed, 0u);
  Bytes expect = content;
  std::copy(page.begin(), page.end(), expect.begin());
  std::string disk = wz_test::read_file(dir.file("data"));
  EXPECT_EQ(Bytes(disk.begin(), disk.end()), expect);
  EXPECT_EQ(cached(target, 0), page);
  close(target);
}

// A resize writes out every changed block before the cache turns unusable
// and lets writes through to the file.  A changed block whose write-back
// as a victim is in flight, and which another thread's flush has set
// aside, is on no changed list: the resize must wait for that write-back
// too.  (Before, it went on at once, and a write let through to the file
// was then overwritten by the victim's older bytes.)
TEST(KeyCacheThreads, AResizeWaitsForAWriteBackThatAFlushSetAside) {
  wz_init();
  wz_test::TempDir dir;
  key_cache kc{};
  ASSERT_EQ(init_key_cache(&kc, 16, 8 * (16 + KEY_CACHE_BLOCK_OVERHEAD), 0, 0), 2);
  const Bytes original = random_bytes(32, 80), other = random_bytes(32, 81);
  const Bytes old_page = random_bytes(16, 82), new_page = random_bytes(16, 83);
  wz_test::write_file(dir.file("target"), std::string(original.begin(), original.end()));
  wz_test::write_file(dir.file("other"), std::string(other.begin(), other.end()));
  int target = open(dir.file("target").c_str(), O_RDWR);
  int source = open(dir.file("other").c_str(), O_RDONLY);
  ASSERT_GE(target, 0);
  ASSERT_GE(source, 0);
  // A delayed change of the target's page 0, then a clean page read after
  // it: the changed block is the next victim.
  ASSERT_EQ(key_cache_write(&kc, target, 0, 3, old_page.data(), 16, 16, 1), 0);
  Bytes page(16);
  ASSERT_NE(key_cache_read(&kc, source, 0, 3, page.data(), 16, 16, 0), nullptr);

  held.hold(target);
  ReadResult read;
  Worker victim(reader(&kc, source, 16, 16, &read));  // writes the change back, held
  held.wait_for_arrival();
  int flushed = -1;
  Worker flusher([&] { flushed = flush_key_blocks(&kc, target, FLUSH_KEEP); });
  wait_for_users(&kc, 2);  // the switching block is set aside, the flush waits
  int resized = 0;
  Worker resizer([&] { resized = resize_key_cache(&kc, 16, 20 * (16 + KEY_CACHE_BLOCK_OVERHEAD), 0, 0); });
  // Resizing (waiting for the write-back), or already unusable.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (locked_read(&kc, kc.resizing) == 0 && locked_read(&kc, kc.usable) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for the resize";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int written = -1;
  std::atomic<bool> write_done{false};
  Worker writer([&] {
    written = key_cache_write(&kc, target, 0, 3, new_page.data(), 16, 16, 1);
    write_done = true;
  });
  // The write either waits for the switching block inside the cache or
  // went to the file.
  while (!write_done && users_of(&kc) != 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for the write";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held.release();
  victim.join();
  flusher.join();
  resizer.join();
  writer.join();

  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.data, slice(other, 16, 16));
  EXPECT_EQ(flushed, 0);
  EXPECT_GT(resized, 2);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(kc.blocks_changed, 0u);
  Bytes expect = original;
  std::copy(new_page.begin(), new_page.end(), expect.begin());
  std::string disk = wz_test::read_file(dir.file("target"));
  EXPECT_EQ(Bytes(disk.begin(), disk.end()), expect);
  Bytes cached(16);
  EXPECT_NE(key_cache_read(&kc, target, 0, 3, cached.data(), 16, 16, 0), nullptr);
  EXPECT_EQ(cached, new_page);
  end_key_cache(&kc, true);
  close(target);
  close(source);
}

// Threads read a shared file and write disjoint pages of another (delayed
// and written through), flushing now and then, over a cache far smaller
// than the pages in use.  Every read must see the thread's own latest
// bytes, and the file must end up holding all of them.
struct MixedCase {
  const char* what;
  uint32_t block;
  size_t memory;
  int pages_each;  // pages of the written file owned by each thread
  int ops;
  // Each thread owns a run of pages and its ranges cross block boundaries
  // (a partial first and last block); otherwise it owns every fourth page
  // and each range stays inside one page.
  bool across_blocks;
  // Another thread resizes the cache all the while: each resize writes out
  // the changed blocks, lets requests through to the file while the cache
  // is unusable, and starts again with a different number of blocks.
  bool resizer;
};

void run_mixed(const MixedCase& c) {
  wz_init();
  wz_test::TempDir dir;
  constexpr int kThreads = 4, kSharedBlocks = 64;
  const size_t block = c.block;
  key_cache kc{};
  ASSERT_GT(init_key_cache(&kc, c.block, c.memory, 0, 0), 0);
  Bytes shared = random_bytes(kSharedBlocks * block, 60);
  Bytes owned = random_bytes(size_t(kThreads * c.pages_each) * block, 61);
  wz_test::write_file(dir.file("shared"), std::string(shared.begin(), shared.end()));
  wz_test::write_file(dir.file("owned"), std::string(owned.begin(), owned.end()));
  int fs = open(dir.file("shared").c_str(), O_RDONLY);
  int fo = open(dir.file("owned").c_str(), O_RDWR);
  ASSERT_GE(fs, 0);
  ASSERT_GE(fo, 0);

  // The file as it must end up: `owned` with each thread's writes in the
  // pages it owns.  A thread's own reads compare with it too.
  Bytes model = owned;
  std::vector<int> failures(kThreads, 0);
  std::atomic<int> running{kThreads};
  std::vector<int> resizes;
  {
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kThreads; t++) {
      workers.push_back(std::make_unique<Worker>([&, t] {
        std::mt19937 gen(70 + t);
        const size_t region = c.pages_each * block, base = t * region;
        Bytes buf(3 * block);
        for (int op = 0; op < c.ops && !failures[t]; op++) {
          size_t at, n;
          if (c.across_blocks) {
            at = base + gen() % region;
            n = 1 + gen() % std::min<size_t>(3 * block, base + region - at);
          } else {
            size_t page = size_t(t) + kThreads * (gen() % c.pages_each);
            at = page * block + gen() % block;
            n = 1 + gen() % (page * block + block - at);
          }
          unsigned kind = gen() % 20;
          if (kind < 4) {
            size_t s = gen() % (shared.size() - 3 * block), m = 1 + gen() % (3 * block);
            if (!key_cache_read(&kc, fs, wz_off_t(s), 3, buf.data(), m, c.block, 0) ||
                memcmp(buf.data(), shared.data() + s, m) != 0)
              failures[t] = 1;
          } else if (kind < 9) {
            if (!key_cache_read(&kc, fo, wz_off_t(at), 3, buf.data(), n, c.block, 0) ||
                memcmp(buf.data(), model.data() + at, n) != 0)
              failures[t] = 2;
          } else if (kind < 18) {
            Bytes d = random_bytes(n, gen());
            if (key_cache_write(&kc, fo, wz_off_t(at), 3, d.data(), n, c.block, kind != 17))
              failures[t] = 3;
            std::copy(d.begin(), d.end(), model.begin() + ptrdiff_t(at));
          } else {
            static constexpr key_cache_flush_type kTypes[] = {FLUSH_KEEP, FLUSH_RELEASE,
                                                              FLUSH_FORCE_WRITE};
            if (flush_key_blocks(&kc, gen() % 2 ? fo : fs, kTypes[gen() % 3])) failures[t] = 4;
          }
        }
        running--;
      }));
    }
    if (c.resizer) {
      workers.push_back(std::make_unique<Worker>([&] {
        std::mt19937 gen(99);
        while (running > 0) {
          // A memory size of its own each time, so that every call resizes.
          size_t memory = (8 + gen() % 16) * (c.block + KEY_CACHE_BLOCK_OVERHEAD) + resizes.size() % 2;
          resizes.push_back(resize_key_cache(&kc, c.block, memory, 0, 0));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }));
    }
  }  // joins
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
  for (int blocks : resizes) EXPECT_GT(blocks, 0);
  EXPECT_EQ(flush_key_blocks(&kc, fo, FLUSH_RELEASE), 0);
  EXPECT_EQ(flush_key_blocks(&kc, fs, FLUSH_RELEASE), 0);
  EXPECT_EQ(kc.blocks_changed, 0u);
  EXPECT_EQ(kc.blocks_unused, uint32_t(kc.block_count));
  EXPECT_EQ(kc.users, 0u);

  std::string disk = wz_test::read_file(dir.file("owned"));
  ASSERT_EQ(disk.size(), model.size());
  for (size_t page = 0; page < model.size() / block; page++)
    EXPECT_EQ(memcmp(disk.data() + page * block, model.data() + page * block, block), 0)
        << "page " << page;
  end_key_cache(&kc, true);
  close(fs);
  close(fo);
}

TEST(KeyCacheThreads, ReadersAndWritersOverASmallCache) {
  static constexpr MixedCase kCases[] = {
      {"pages of 1 KiB, ranges inside one page", 1024, 10000, 6, 6000, false, false},
      {"blocks of 64 bytes, ranges across blocks, resized all the while", 64,
       12 * (64 + KEY_CACHE_BLOCK_OVERHEAD), 8, 20000, true, true},
  };
  for (const MixedCase& c : kCases) {
    SCOPED_TRACE(c.what);
    run_mixed(c);
  }
}

}  // namespace
