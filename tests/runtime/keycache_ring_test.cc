// The key cache's replacement order against a model of it in std::
// containers: the warm and hot parts of the ring as two queues, the levels
// that let a block turn hot, the aging that sends an unused hot block back
// as the next victim, and the four counters.  A seeded run of reads, lends
// and writes (delayed and written through), one or two pages each, must
// hit and miss where the model does, count what it counts and leave the
// file with the model's bytes, on caches small enough to evict at every
// turn and on one large enough for the allocation of a big cache.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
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
using keycache_test::Counters;
using keycache_test::counters_of;
using keycache_test::put;
using keycache_test::random_bytes;
using keycache_test::slice;

constexpr uint32_t kBlock = 1024;

// The documented replacement order, one whole-page request at a time.
class RingModel {
 public:
  RingModel(uint32_t blocks, uint32_t division_limit, uint32_t age_threshold)
      : blocks_(blocks),
        min_warm_(division_limit ? division_limit * blocks / 100 + 1 : blocks),
        age_threshold_(age_threshold ? age_threshold * blocks / 100 : blocks) {}

  enum class kind { read, delayed_write, write_through };

  void request(int page, uint32_t level, kind k) {
    if (k == kind::read)
      counters.read_requests++;
    else
      counters.write_requests++;
    int b;
    auto found = where_.find(page);
    if (found != where_.end()) {
      b = found->second;
      leave_ring(b);
    } else {
      counters.reads++;
      if (block_.size() < blocks_) {
        b = static_cast<int>(block_.size());
        block_.push_back(Block{});
      } else {
        std::deque<int>& from = warm_.empty() ? hot_ : warm_;
        b = from.front();
        from.pop_front();
        if (block_[b].changed) {  // the victim's change goes to its old page
          counters.writes++;
          counters.blocks_changed--;
          block_[b].changed = false;
        }
        where_.erase(block_[b].page);
      }
      block_[b].page = page;
      block_[b].hits_left = level;
      block_[b].last_hit = 0;
      where_[page] = b;
    }
    if (k == kind::delayed_write && !block_[b].changed) {
      block_[b].changed = true;
      counters.blocks_changed++;
    } else if (k == kind::write_through) {
      counters.writes++;
      if (block_[b].changed) {  // the whole page written: clean again
        block_[b].changed = false;
        counters.blocks_changed--;
      }
    }
    end(b);
  }

  Counters counters;

 private:
  enum : uint8_t { cold, warm, hot };
  struct Block {
    int page = -1;
    uint8_t temperature = cold;
    uint32_t hits_left = 0;
    uint64_t last_hit = 0;
    bool changed = false;
  };

  void leave_ring(int b) {
    for (std::deque<int>* part : {&warm_, &hot_}) {
      auto it = std::find(part->begin(), part->end(), b);
      if (it != part->end()) {
        part->erase(it);
        return;
      }
    }
    FAIL() << "block " << b << " is not in the ring";
  }

  void make_warm(Block& block) {
    if (block.temperature != warm) {
      block.temperature = warm;
      warm_count_++;
    }
  }

  void end(int b) {
    Block& block = block_[b];
    if (block.hits_left) block.hits_left--;
    if (block.hits_left == 0 && block.temperature != hot && warm_count_ > min_warm_) {
      if (block.temperature == warm) warm_count_--;
      block.temperature = hot;
    }
    if (block.temperature == hot) {
      hot_.push_back(b);
    } else {
      make_warm(block);
      warm_.push_back(b);
    }
    block.last_hit = clock_++;
    if (!hot_.empty() && clock_ - block_[hot_.front()].last_hit > age_threshold_) {
      int oldest = hot_.front();
      hot_.pop_front();
      make_warm(block_[oldest]);
      warm_.push_front(oldest);  // the next victim
    }
  }

  uint32_t blocks_, min_warm_, age_threshold_;
  uint64_t clock_ = 0;
  uint32_t warm_count_ = 0;
  std::vector<Block> block_;
  std::map<int, int> where_;  // page -> block
  std::deque<int> warm_, hot_;  // oldest first; the victim is the oldest warm, else the oldest hot
};

struct RingCase {
  size_t memory;
  uint32_t division_limit;
  uint32_t age_threshold;
  uint32_t pages;      // of the file
  uint32_t favourite;  // pages asked for most of the time
  int operations;
};

class KeyCacheRing : public ::testing::TestWithParam<RingCase> {
 protected:
  void TearDown() override {
    end_key_cache(&kc_, true);
    if (fd_ >= 0) close(fd_);
  }
  wz_test::TempDir dir_;
  key_cache kc_{};
  int fd_ = -1;
};

TEST_P(KeyCacheRing, HitsMissesAndCountersFollowTheModel) {
  const RingCase& c = GetParam();
  const int blocks = init_key_cache(&kc_, kBlock, c.memory, c.division_limit, c.age_threshold);
  ASSERT_GE(blocks, 8);
  RingModel model(static_cast<uint32_t>(blocks), c.division_limit, c.age_threshold);
  Bytes content = random_bytes(size_t{c.pages} * kBlock, 60);
  const std::string path = dir_.file("f");
  wz_test::write_file(path, std::string(content.begin(), content.end()));
  fd_ = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd_, 0);

  std::mt19937 gen(61 + c.pages);
  Bytes buffer(2 * kBlock);
  for (int i = 0; i < c.operations; i++) {
    const uint32_t page = gen() % 4 ? gen() % c.favourite : gen() % c.pages;
    const uint32_t count = page + 1 < c.pages && gen() % 8 == 0 ? 2 : 1;
    const uint32_t level = gen() % 4;
    const wz_off_t at = wz_off_t{page} * kBlock;
    const size_t length = size_t{count} * kBlock;
    const uint32_t what = gen() % 8;
    RingModel::kind kind = RingModel::kind::read;
    SCOPED_TRACE(testing::Message() << "operation " << i << ": " << what << " of page " << page
                                    << " x" << count << " at level " << level);
    if (what == 0 || what == 1) {
      const Bytes data = random_bytes(length, i);
      const bool delay = what == 0;
      ASSERT_EQ(key_cache_write(&kc_, fd_, at, int(level), data.data(), length, kBlock, delay), 0);
      put(content, size_t(at), data);
      kind = delay ? RingModel::kind::delayed_write : RingModel::kind::write_through;
    } else if (what == 2 && count == 1) {
      key_cache_loan loan;
      const uchar* lent = key_cache_lend(&kc_, fd_, at, int(level), buffer.data(), kBlock, &loan);
      ASSERT_NE(lent, nullptr);
      ASSERT_EQ(Bytes(lent, lent + kBlock), slice(content, size_t(at), kBlock));
      key_cache_end_loan(&loan);
    } else {
      ASSERT_EQ(key_cache_read(&kc_, fd_, at, int(level), buffer.data(), length, kBlock, 0),
                buffer.data());
      ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + length), slice(content, size_t(at), length));
    }
    for (uint32_t p = 0; p < count; p++) model.request(int(page + p), level, kind);
    ASSERT_EQ(counters_of(kc_), model.counters);
  }
  ASSERT_EQ(flush_key_blocks(&kc_, fd_, FLUSH_RELEASE), 0);
  std::string on_disk = wz_test::read_file(path);
  EXPECT_EQ(Bytes(on_disk.begin(), on_disk.end()), content);
}

// The 3 MiB cache holds some 2700 blocks: its buffers and records are big
// enough to be placed on large pages where the system allows.
INSTANTIATE_TEST_SUITE_P(Sizes, KeyCacheRing,
                         ::testing::Values(RingCase{10000, 0, 0, 24, 12, 3000},
                                           RingCase{10000, 25, 50, 24, 10, 3000},
                                           RingCase{10000, 60, 200, 40, 6, 3000},
                                           RingCase{size_t{3} << 20, 30, 40, 4000, 2000, 20000}));

}  // namespace
