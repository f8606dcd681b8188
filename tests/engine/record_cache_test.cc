// Reading data-file ranges through a record read cache: every split of a
// range around the cache's buffer, with and without continuing through the
// cache, compared with pread; short block headers at the end of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/record_cache.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint32_t kBufferSize = 8192;
constexpr uint32_t kBufferStart = 8192;
constexpr uint32_t kBufferEnd = kBufferStart + kBufferSize;
constexpr uint32_t kFileSize = 3 * 8192 + 100;
constexpr uint32_t kHeader = 11;

class RecordCache : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("data");
    wz_test::write_file(path_, wz_test::byte_pattern(kFileSize, 3));
    fd_ = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    end_io_cache(&cache_);
    close(fd_);
  }

  // A read cache whose buffer holds the file's bytes [start, start + 8192)
  // (or up to the end of the file), with one byte of it read.
  void fill_cache(uint32_t start) {
    end_io_cache(&cache_);
    ASSERT_EQ(init_io_cache(&cache_, fd_, kBufferSize, IO_READ, start, false, 0), 0);
    uchar first;
    ASSERT_EQ(wz_b_read(&cache_, &first, 1), 0);
    ASSERT_EQ(cache_.file_pos, start);
  }

  std::string pread_oracle(uint64_t pos, size_t length) {
    std::string out(length, '\0');
    ssize_t got = pread(fd_, out.data(), length, static_cast<off_t>(pos));
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }

  wz_test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  io_cache cache_{};
};

// Every range between the points before, at and after the buffer's ends
// and the file's end: the bytes are the file's, a range that passes the end
// of the file gives 1, and after a read that continues through the cache
// the cache reads on from the range's end.
TEST_F(RecordCache, EverySplitReadsWhatPreadReads) {
  const std::vector<uint64_t> points = {0,          1,          kBufferStart - 1, kBufferStart,
                                        kBufferStart + 1,       kBufferStart + 4000,
                                        kBufferEnd - 1,         kBufferEnd,       kBufferEnd + 1,
                                        kBufferEnd + 5000,      kFileSize - 1,    kFileSize,
                                        kFileSize + 7};
  for (int flags : {0, ISAM_READ_CACHE_CONTINUE}) {
    for (uint64_t from : points) {
      for (uint64_t to : points) {
        if (to <= from) continue;
        SCOPED_TRACE(testing::Message() << "flags " << flags << " range " << from << ".." << to);
        fill_cache(kBufferStart);
        std::vector<uchar> got(to - from, 0xEE);
        int result = _nisam_read_cache(&cache_, got.data(), static_cast<wz_off_t>(from),
                                       static_cast<uint32_t>(to - from), flags);
        std::string expected = pread_oracle(from, to - from);
        if (to > kFileSize) {
          EXPECT_EQ(result, 1);
          continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_TRUE(std::string(got.begin(), got.end()) == expected);
        if (flags & ISAM_READ_CACHE_CONTINUE && to > kBufferEnd) {
          // The cache has gone on: its next bytes follow the range.
          uchar next[16];
          size_t n = std::min<uint64_t>(sizeof next, kFileSize - to);
          if (n == 0) continue;
          ASSERT_EQ(wz_b_read(&cache_, next, n), 0);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(next), n), pread_oracle(to, n));
        }
      }
    }
  }
}

// A block header that meets the end of the file: at least 3 bytes are
// taken and the rest of its 11 bytes read as zeros; fewer fail, and so does
// an I/O error whatever arrived before it.
TEST_F(RecordCache, ShortBlockHeadersAtTheEndOfTheFile) {
  struct Case {
    const char* what;
    uint32_t cache_start;  // where the buffer begins
    uint64_t pos;
    int flags;
    int result;
    size_t arrived;  // bytes of the file expected before the zeros
  } cases[] = {
      {"5 bytes left, direct", kBufferStart, kFileSize - 5, 0, 0, 5},
      {"5 bytes left, continued", kBufferStart, kFileSize - 5, ISAM_READ_CACHE_CONTINUE, 0, 5},
      {"5 bytes left in the buffer", kFileSize - 100, kFileSize - 5, ISAM_READ_CACHE_CONTINUE, 0,
       5},
      {"3 bytes left", kBufferStart, kFileSize - 3, 0, 0, 3},
      {"2 bytes left, direct", kBufferStart, kFileSize - 2, 0, 1, 0},
      {"2 bytes left, continued", kBufferStart, kFileSize - 2, ISAM_READ_CACHE_CONTINUE, 1, 0},
      {"2 bytes left in the buffer", kFileSize - 100, kFileSize - 2, 0, 1, 0},
      {"at the end", kBufferStart, kFileSize, 0, 1, 0},
      {"whole header", kBufferStart, kFileSize - 11, 0, 0, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill_cache(c.cache_start);
    uchar header[kHeader];
    memset(header, 0xEE, sizeof header);
    EXPECT_EQ(_nisam_read_cache(&cache_, header, static_cast<wz_off_t>(c.pos), kHeader,
                                c.flags | ISAM_READ_CACHE_HEADER),
              c.result);
    if (c.result == 0) {
      std::string expected = pread_oracle(c.pos, c.arrived) + std::string(kHeader - c.arrived, '\0');
      EXPECT_EQ(std::string(reinterpret_cast<char*>(header), kHeader), expected);
    }
    // Without the header flag a short read is a failure.
    if (c.arrived < kHeader) {
      fill_cache(c.cache_start);
      EXPECT_EQ(_nisam_read_cache(&cache_, header, static_cast<wz_off_t>(c.pos), kHeader, c.flags),
                1);
    }
  }

  // 4 bytes come from the buffer, then the file cannot be read: a failure,
  // not a header padded with zeros.
  fill_cache(kBufferStart);
  int directory = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  cache_.fd = directory;
  uchar header[kHeader];
  EXPECT_EQ(_nisam_read_cache(&cache_, header, kBufferEnd - 4, kHeader, ISAM_READ_CACHE_HEADER), 1);
  fill_cache(kBufferStart);
  cache_.fd = directory;
  EXPECT_EQ(_nisam_read_cache(&cache_, header, kBufferEnd - 4, kHeader,
                              ISAM_READ_CACHE_HEADER | ISAM_READ_CACHE_CONTINUE),
            1);
  cache_.fd = fd_;
  close(directory);
}

// Positions past the 32-bit file positions that a cache can reach are read
// straight from the file, also when the read was to continue through the
// cache: the bytes are the file's, never those of a nearer position.
TEST_F(RecordCache, PositionsBeyondTheCachesReachAreReadDirectly) {
  constexpr uint64_t kFar = uint64_t{WZ_MAX_FILE_POS} + 1;
  std::string far_path = dir_.file("far");
  int fd = open(far_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFar + IO_BLOCK_SIZE)), 0);  // sparse
  const std::string around = wz_test::byte_pattern(64, 9);
  ASSERT_EQ(pwrite(fd, around.data(), around.size(), static_cast<off_t>(kFar - 32)), 64);
  std::swap(fd_, fd);
  for (int flags : {0, ISAM_READ_CACHE_CONTINUE}) {
    for (uint64_t pos : {kFar, kFar + 5}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " at " << pos);
      fill_cache(0);
      uchar got[16];
      ASSERT_EQ(_nisam_read_cache(&cache_, got, static_cast<wz_off_t>(pos), sizeof got, flags), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got), sizeof got), pread_oracle(pos, sizeof got));
    }
  }
  std::swap(fd_, fd);
  close(fd);
}

}  // namespace
