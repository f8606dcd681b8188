// The I/O cache against files written and read directly, against strace's
// record of the system calls it makes, and against in-memory models.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

using wz_test::random_bytes;
using wz_test::TempDir;

// The cache takes uchar pointers while the tests keep their data in strings. Both overloads point
// into the string's own storage, so a pointer is good until the string is resized, and a read
// through the non-const one fills the string in place.
const uchar* bytes(const std::string& s) { return reinterpret_cast<const uchar*>(s.data()); }
uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

// Offset of the first difference between two byte strings, or -1 when they
// are equal (keeps failure messages short).
long mismatch(const std::string& a, const std::string& b) {
  // The four-iterator form stops at the end of the shorter string. When one string is a prefix of
  // the other, the result is therefore the shorter length: "abc" against "abcd" gives 3, and -1 is
  // left for equal strings of equal length.
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return -1;
  return static_cast<long>(ia - a.begin());
}

bool same_files(const std::string& a, const std::string& b) {
  int status = -1;
  // cmp exits with 0 for equal files and with something else for a difference or an unreadable
  // file. Status starts at -1, so a command that sets no status also counts as different. The
  // paths go to the shell in single quotes and so must not contain one.
  wz_test::run_command("cmp -s '" + a + "' '" + b + "'", &status);
  return status == 0;
}

// EXPECT is used here because the ASSERT macros need a function returning void. A failed open is
// recorded with its path and the negative descriptor is passed on, so the caller's own set-up
// check or system call has to stop the test.
int open_file(const std::string& path, int flags) {
  int fd = wz_open(path.c_str(), flags, 0);
  EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
  return fd;
}

// A cache over a file, ended and closed when the test is done.
struct OpenCache {
  // Value-initialised, so owns_buffer is zero until a set-up has succeeded and the destructor
  // leaves an unused cache alone.
  io_cache cache{};
  int fd = -1;
  OpenCache() = default;
  OpenCache(const std::string& path, int flags) : fd(open_file(path, flags)) {}
  // A copy would end the same buffer and close the same descriptor a second time, so copying is
  // ruled out. Tests that need several handles copy the inner io_cache and sort out owns_buffer
  // themselves.
  OpenCache(const OpenCache&) = delete;
  OpenCache& operator=(const OpenCache&) = delete;
  ~OpenCache() {
    // The cache goes before the descriptor, because ending a write or append cache still writes
    // out what is buffered and needs the file open for that.
    if (cache.owns_buffer) end_io_cache(&cache);
    if (fd >= 0) wz_close(fd, 0);
  }
};

// Reads `total` bytes through the inline read in chunks of the given sizes
// (cycled), checking the position after each chunk.
std::string read_in_chunks(io_cache* cache, size_t total, const std::vector<size_t>& sizes) {
  std::string out(total, '\0');
  size_t done = 0;
  for (size_t i = 0; done < total; i++) {
    // The last chunk is cut to what is left, so the reads add up to exactly total and none of them
    // runs into the end of the data. Sizes must not be empty, and it needs a nonzero entry for the
    // loop to advance.
    size_t n = std::min(sizes[i % sizes.size()], total - done);
    wz_off_t before = wz_b_tell(cache);
    if (wz_b_read(cache, bytes(out) + done, n) || wz_b_tell(cache) != before + static_cast<wz_off_t>(n)) {
      ADD_FAILURE() << "read of " << n << " at " << done << ": error " << cache->error;
      // Returning just the part read so far lets the caller's comparison name the offset where
      // reading stopped, instead of the zero bytes the string was filled with.
      return out.substr(0, done);
    }
    done += n;
  }
  return out;
}

// At the end of the data a read delivers nothing: result 1, error 0.
void expect_at_end(io_cache* cache) {
  uchar byte;
  // Asking for one byte is enough. The check of error that follows tells a true end, where 0 bytes
  // were delivered, from a failed read, which leaves -1.
  EXPECT_EQ(wz_b_read(cache, &byte, 1), 1);
  EXPECT_EQ(cache->error, 0);
}

// wz_init for the whole program, wz_end after it.
class RuntimeEnvironment : public ::testing::Environment {
 public:
  // A fatal failure here keeps googletest from running any test on a runtime that was not set up.
  void SetUp() override { ASSERT_EQ(wz_init(), 0); }
  void TearDown() override { wz_end(0); }
};
// The variable exists for its initialiser, which registers the environment before the tests start.
// googletest takes ownership of the object and deletes it, so nothing here may.
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// ---------------------------------------------------------------------------
// Set-up.

TEST(IoCacheInit, BufferSizeFollowsFileAndFlags) {
  // One set-up and the sizes it must produce. A file_end of IO_END_UNKNOWN belongs to the rows
  // where the end is not looked up: the write kinds and the read with WZ_NO_SIZE_CHECK.
  struct Case {
    const char* what;
    io_cache_type kind;
    size_t file_size;
    size_t cachesize;
    uint32_t start;
    bool async;
    wz_flags flags;
    uint32_t buffer_size;
    uint32_t file_end;
  };
  // Sizes go up to whole units of 8192. A 1000-byte file needs 1000 + 8191 = 9191 bytes, which
  // becomes 16384; a requested 20000 becomes 3 * 8192 = 24576. With start at 5000 nothing is left
  // to read, so 0 + 8191 becomes a single unit of 8192, and the end is taken as 5000 although the
  // file has 1000 bytes.
  const Case cases[] = {
      {"1000-byte file trims to 1000 + 8191, rounded", IO_READ, 1000, 65528, 0, false, 0, 16384, 1000},
      {"no size check keeps 65528, rounded to 8192s", IO_READ, 1000, 65528, 0, false, WZ_NO_SIZE_CHECK,
       65536, IO_END_UNKNOWN},
      {"start beyond the end counts as the end", IO_READ, 1000, 65528, 5000, false, 0, 8192, 5000},
      {"asynchronous minimum is 16384", IO_READ, 100, 65528, 0, true, 0, 16384, 100},
      {"size 0 takes the default", IO_READ, 1000000, 0, 0, false, 0, 65536, 1000000},
      {"append kind trims like read", IO_READ_APPEND, 1000, 65528, 0, false, 0, 16384, 1000},
      {"write kind ignores the file's size", IO_WRITE, 1000, 20000, 0, false, 0, 24576,
       IO_END_UNKNOWN},
      {"small sizes round up to the minimum", IO_WRITE, 0, 1, 0, false, 0, 8192, IO_END_UNKNOWN},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("f");
    wz_test::write_file(path, random_bytes(c.file_size, 1));
    OpenCache oc(path, O_RDWR);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, c.cachesize, c.kind, c.start, c.async, c.flags), 0);
    EXPECT_EQ(oc.cache.buffer_size, c.buffer_size);
    EXPECT_EQ(oc.cache.read_size, c.buffer_size);
    EXPECT_EQ(oc.cache.file_end, c.file_end);
    // WZ_NO_SIZE_CHECK is an instruction to the set-up and must not stay in the flags the cache
    // keeps for its later calls.
    EXPECT_EQ(oc.cache.flags & WZ_NO_SIZE_CHECK, 0);
    EXPECT_EQ(wz_b_tell(&oc.cache), c.start);
  }
}

TEST(IoCacheInit, NoDefaultSizeFails) {
  // The default is a global that other tests rely on when they pass size 0, so it is put back at
  // the end. The check in between is an EXPECT, which lets the restoring line run even when it
  // fails.
  uint32_t saved = wz_default_record_cache_size;
  wz_default_record_cache_size = 0;
  io_cache cache{};
  EXPECT_EQ(init_io_cache(&cache, -1, 0, IO_WRITE, 0, false, 0), 1);
  wz_default_record_cache_size = saved;
}

TEST(IoCacheInit, WriteLimitEndsFirstFlushOnBlock) {
  // Started at 1000, the buffer holds buffer_size - 1000 bytes, so the first
  // flush ends at file position buffer_size, a multiple of 4096.
  io_cache cache{};
  // Nothing is written in this test, so -1 serves as the descriptor.
  ASSERT_EQ(init_io_cache(&cache, -1, 65536, IO_WRITE, 1000, false, 0), 0);
  EXPECT_EQ(cache.write_limit - cache.buffer, 65536 - 1000);
  EXPECT_EQ(end_io_cache(&cache), 0);
  EXPECT_EQ(end_io_cache(&cache), 0);  // a second end does nothing
}

// ---------------------------------------------------------------------------
// Round trips.

// Chunk sizes that cross buffer boundaries, fill the buffer exactly and
// bypass it.
const std::vector<size_t> kChunkSizes = {1, 100, 4095, 4096, 4097, 8191, 10000, 65536, 70000, 200000, 7};

TEST(IoCacheRoundTrip, WrittenThroughCacheEqualsDirectWrite) {
  TempDir dir;
  const std::string data = random_bytes(1500000, 2);
  wz_test::write_file(dir.file("direct"), data);
  // The starts are the beginning of the file, a position inside a block and a block boundary. They
  // decide how much the first flush may take before later ones fall on block boundaries.
  for (uint32_t start : {0u, 1000u, 8192u}) {
    SCOPED_TRACE(start);
    // The file first receives the bytes before start, and it is opened without O_TRUNC so that
    // they stay. The finished file can then be compared whole with the one written directly.
    std::string prefix = data.substr(0, start);
    wz_test::write_file(dir.file("cached"), prefix);
    OpenCache oc(dir.file("cached"), O_WRONLY);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 65536, IO_WRITE, start, false, WZ_REPORT), 0);
    size_t pos = start, i = 0;
    while (pos < data.size()) {
      // The index is advanced here, so i is already 1 for the first chunk and every third chunk
      // goes through wz_b_safe_write. The list has 11 sizes and 11 is no multiple of 3, so a size
      // falls to a different remainder in each round. One round is 366123 bytes, so more than
      // three fit into the data and each size meets both functions.
      size_t n = std::min(kChunkSizes[i++ % kChunkSizes.size()], data.size() - pos);
      ASSERT_EQ(i % 3 ? wz_b_write(&oc.cache, bytes(data) + pos, n)
                      : wz_b_safe_write(&oc.cache, bytes(data) + pos, n),
                0);
      pos += n;
      ASSERT_EQ(wz_b_tell(&oc.cache), static_cast<wz_off_t>(pos));
    }
    // Checked before the cache is ended, so it shows that data went out along the way and not just
    // in the final flush.
    EXPECT_GT(oc.cache.flush_count, 0u);
    // The last partial buffer reaches the file here, so the comparison has to come after it.
    EXPECT_EQ(end_io_cache(&oc.cache), 0);
    EXPECT_TRUE(same_files(dir.file("cached"), dir.file("direct")));
  }
}

TEST(IoCacheRoundTrip, ReadsAcrossBoundariesMatchFile) {
  TempDir dir;
  const std::string data = random_bytes(300000, 3);
  wz_test::write_file(dir.file("f"), data);
  // The 30000 bytes asked for below become a buffer of 32768. The plans thus cover tiny reads
  // served from the buffer, reads of a quarter of it, reads of about twice its size mixed with
  // 3-byte ones that spoil the alignment, and reads of about three buffers each.
  const std::vector<std::vector<size_t>> plans = {
      kChunkSizes, {1, 2, 3}, {8192}, {3, 65536, 65535}, {100000}};
  for (uint32_t start : {0u, 100u, 4096u, 123457u}) {
    for (const auto& plan : plans) {
      // With 0 the cache learns the end of the file at set-up; with WZ_NO_SIZE_CHECK it has to
      // find it by reading. The bytes and the behaviour at the end must be the same both ways.
      for (wz_flags flags : {0, WZ_NO_SIZE_CHECK}) {
        SCOPED_TRACE(testing::Message() << "start " << start << " first chunk " << plan[0] << " flags " << flags);
        OpenCache oc(dir.file("f"), O_RDONLY);
        ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 30000, IO_READ, start, false, flags), 0);
        size_t total = data.size() - start;
        EXPECT_EQ(mismatch(read_in_chunks(&oc.cache, total, plan), data.substr(start)), -1);
        expect_at_end(&oc.cache);
      }
    }
  }
}

TEST(IoCacheRoundTrip, GetReturnsEveryByteThenEof) {
  TempDir dir;
  const std::string data = random_bytes(20000, 4);
  wz_test::write_file(dir.file("f"), data);
  OpenCache oc(dir.file("f"), O_RDONLY);
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_READ, 0, false, 0), 0);
  std::string got;
  // The result is an int so that a byte of 255 stays distinct from WZ_B_EOF; the range checks
  // catch a byte that was sign-extended on its way out. At 20000 bytes through an 8192-byte
  // buffer, the loop also crosses several refills.
  for (int c; (c = wz_b_get(&oc.cache)) != WZ_B_EOF;) {
    ASSERT_GE(c, 0);
    ASSERT_LE(c, 255);
    got += static_cast<char>(c);
  }
  EXPECT_EQ(mismatch(got, data), -1);

  wz_test::write_file(dir.file("empty"), "");
  OpenCache empty(dir.file("empty"), O_RDONLY);
  ASSERT_EQ(init_io_cache(&empty.cache, empty.fd, 0, IO_READ, 0, false, 0), 0);
  // An empty file must give the end at the very first call, and asking again, through the other
  // entry point, must give it again.
  EXPECT_EQ(_wz_b_get(&empty.cache), WZ_B_EOF);
  EXPECT_EQ(wz_b_get(&empty.cache), WZ_B_EOF);
}

// ---------------------------------------------------------------------------
// End of file and errors.

TEST(IoCacheErrors, ShortReadsCountDeliveredBytes) {
  // After a short read, delivered is also what cache.error must hold. That field has two uses: a
  // count from 0 upwards when the data ended early, and -1 when reading failed.
  struct Case {
    const char* what;
    size_t file_size;
    uint32_t start;
    wz_flags flags;
    size_t request;
    int64_t delivered;
  };
  // The expected counts are the smaller of the request and what lies after start, as in 5000 - 100
  // = 4900. Requests within the 65536-byte buffer and beyond the data are tried with the end known
  // and unknown, since the two find the end in different ways.
  const Case cases[] = {
      {"refill past the known end", 1000, 0, 0, 1500, 1000},
      {"direct read past the known end", 5000, 100, 0, 10000, 4900},
      {"direct read past an unknown end", 5000, 100, WZ_NO_SIZE_CHECK, 10000, 4900},
      {"refill past an unknown end", 1000, 0, WZ_NO_SIZE_CHECK, 1500, 1000},
      {"start at the end", 1000, 1000, 0, 10, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = random_bytes(c.file_size, 5);
    wz_test::write_file(dir.file("f"), data);
    OpenCache oc(dir.file("f"), O_RDONLY);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 65536, IO_READ, c.start, false, c.flags), 0);
    std::string buf(c.request, '\0');
    EXPECT_EQ(wz_b_read(&oc.cache, bytes(buf), c.request), 1);
    EXPECT_EQ(oc.cache.error, c.delivered);
    EXPECT_EQ(buf.substr(0, c.delivered), data.substr(c.start, c.delivered));
    // The position stands after what was delivered; nothing more comes.
    EXPECT_EQ(wz_b_tell(&oc.cache), static_cast<wz_off_t>(c.start + c.delivered));
    EXPECT_EQ(wz_b_read(&oc.cache, bytes(buf), 1), 1);
    EXPECT_EQ(oc.cache.error, 0);
  }
}

TEST(IoCacheErrors, ReadErrorCopiesNothing) {
  TempDir dir;
  wz_test::write_file(dir.file("f"), random_bytes(100000, 6));
  // Ten bytes need a refill of the 8192-byte buffer, while 20000 bytes are more than it holds and
  // are partly read straight into the destination. The failure has to look the same from both
  // paths.
  for (size_t request : {size_t{10}, size_t{20000}}) {
    SCOPED_TRACE(request);
    OpenCache oc(dir.file("f"), O_WRONLY);  // reads fail with EBADF
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_READ, 0, false, WZ_NO_SIZE_CHECK), 0);
    // Filled with a known letter, so that a single byte stored by the failed read would show.
    std::string buf(request, 'x');
    EXPECT_EQ(wz_b_read(&oc.cache, bytes(buf), request), 1);
    EXPECT_EQ(oc.cache.error, -1);
    EXPECT_EQ(buf, std::string(request, 'x'));
    // wz_b_get gives WZ_B_EOF for a failed refill as well as for the end, so its callers must look
    // at cache.error to tell the two apart.
    EXPECT_EQ(wz_b_get(&oc.cache), WZ_B_EOF);
  }
}

TEST(IoCacheErrors, FailedFlushReportsMinusOne) {
  // The cache's own writes report as the flags given at set-up ask.
  TempDir dir;
  wz_test::write_file(dir.file("f"), "");
  for (wz_flags flags : {0, WZ_REPORT}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    // Declared before the cache so that it is destroyed after it. Ending the cache tries to flush
    // once more, and what that reports still falls within the log's lifetime.
    wz_test::MessageLog log;
    OpenCache oc(dir.file("f"), O_RDONLY);  // writes fail with EBADF
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_WRITE, 0, false, flags), 0);
    const std::string data = random_bytes(100, 7);
    ASSERT_EQ(wz_b_write(&oc.cache, bytes(data), data.size()), 0);  // still in the buffer
    EXPECT_EQ(wz_b_flush_io_cache(&oc.cache, 1), -1);
    EXPECT_EQ(oc.cache.error, -1);
    const std::string big = random_bytes(20000, 8);
    // 20000 bytes cannot wait in an 8192-byte buffer, so this write has to flush, and the failure
    // that the first small write did not show appears at once.
    EXPECT_NE(wz_b_write(&oc.cache, bytes(big), big.size()), 0);
    EXPECT_EQ(oc.cache.error, -1);
    // With WZ_REPORT there is one message from the explicit flush and one from the large write.
    // The count is taken while the cache is still open, so its final flush adds nothing to it.
    ASSERT_EQ(log.messages().size(), flags ? 2u : 0u);
    for (const auto& m : log.messages()) {
      EXPECT_EQ(m.number, WZE_WRITE);
      EXPECT_EQ(m.text, "Error writing file '" + dir.file("f") + "' (Errcode: " + std::to_string(EBADF) + ")");
    }
  }
}

TEST(IoCacheErrors, WritesStopAtTheFourGigabyteBound) {
  // From `start`, after `before` bytes, one byte more than the room up to
  // 4 GiB - 1 is refused whole; exactly the room is accepted.
  struct Case {
    const char* what;
    uint32_t start;
    size_t before;
  };
  // The room is what remains from start plus before up to the bound: 100 bytes, which fit into the
  // 65536-byte buffer; 200000, which do not; and 70000 - 65000 = 5000 with earlier data already
  // written through the cache.
  const Case cases[] = {
      {"inline write up to the bound", static_cast<uint32_t>(WZ_MAX_FILE_POS - 100), 0},
      {"bypass write up to the bound", static_cast<uint32_t>(WZ_MAX_FILE_POS - 200000), 0},
      {"after a flush", static_cast<uint32_t>(WZ_MAX_FILE_POS - 70000), 65000},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("sparse");
    // The file must be empty again for each row, since the final length is checked and an earlier
    // row has already brought it up to the bound.
    wz_test::write_file(path, "");
    OpenCache oc(path, O_WRONLY);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 65536, IO_WRITE, c.start, false, 0), 0);
    const size_t room = WZ_MAX_FILE_POS - c.start - c.before;
    const std::string data = random_bytes(c.before + room + 1, 9);
    ASSERT_EQ(wz_b_write(&oc.cache, bytes(data), c.before), 0);
    // Cleared first, so that a value left by an earlier call cannot satisfy the check for EFBIG.
    wz_errno = 0;
    EXPECT_EQ(wz_b_write(&oc.cache, bytes(data) + c.before, room + 1), -1);
    EXPECT_EQ(wz_errno, EFBIG);
    EXPECT_EQ(oc.cache.error, -1);
    // The refused write may not have taken a part of its data: the position is still where it was,
    // which is why the same bytes can be offered again, one fewer, and land in the right place.
    EXPECT_EQ(wz_b_tell(&oc.cache), static_cast<wz_off_t>(c.start + c.before));
    EXPECT_EQ(wz_b_write(&oc.cache, bytes(data) + c.before, room), 0);
    EXPECT_EQ(end_io_cache(&oc.cache), 0);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(WZ_MAX_FILE_POS));
    int fd = open_file(path, O_RDONLY);
    std::string tail(c.before + room, '\0');
    // Reading begins at start, because everything before it is a hole of nearly 4 GiB that holds
    // none of the test's data.
    EXPECT_EQ(pread(fd, tail.data(), tail.size(), c.start), static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(mismatch(tail, data.substr(0, tail.size())), -1);
    wz_close(fd, 0);
  }
}

TEST(IoCacheErrors, AppendsStopAtTheFourGigabyteBound) {
  // A file 100 bytes short of 4 GiB - 1 takes 100 appended bytes, not 101,
  // counting what waits in the append area.
  TempDir dir;
  std::string path = dir.file("sparse");
  wz_test::write_file(path, "");
  // Extending with truncate gives the file its length without writing the data, so the test can
  // begin 100 bytes from the bound at once.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(WZ_MAX_FILE_POS - 100)), 0);
  OpenCache oc(path, O_RDWR);
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_READ_APPEND, 0, false, 0), 0);
  const std::string data = random_bytes(101, 27);
  // These 60 bytes stay in the append area and the file does not grow yet. The next 41 would fit
  // if the file's length alone were counted, but 60 + 41 = 101 is over the room of 100. With 40
  // the sum is exactly 100.
  ASSERT_EQ(wz_b_append(&oc.cache, bytes(data), 60), 0);
  wz_errno = 0;
  EXPECT_EQ(wz_b_append(&oc.cache, bytes(data) + 60, 41), -1);
  EXPECT_EQ(wz_errno, EFBIG);
  EXPECT_EQ(oc.cache.error, -1);
  EXPECT_EQ(wz_b_append(&oc.cache, bytes(data) + 60, 40), 0);
  EXPECT_EQ(end_io_cache(&oc.cache), 0);
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(WZ_MAX_FILE_POS));
  int fd = open_file(path, O_RDONLY);
  std::string tail(100, '\0');
  EXPECT_EQ(pread(fd, tail.data(), tail.size(), WZ_MAX_FILE_POS - 100), 100);
  EXPECT_EQ(tail, data.substr(0, 100));
  wz_close(fd, 0);
}

// ---------------------------------------------------------------------------
// System calls, as strace records them.  The test program runs itself under
// strace with a scenario named in the environment; the scenario's file is
// descriptor 200, so its calls are told apart from the runtime's own.

constexpr int kTracedFd = 200;

// open returns whatever number is free, so dup2 moves the file to the agreed one. The first
// descriptor is closed, leaving one through which the scenario's calls go. The mode matters just
// for scenarios that create their file.
int traced_open(const char* path, int flags) {
  int fd = open(path, flags, 0644);
  if (fd < 0 || dup2(fd, kTracedFd) < 0) return -1;
  close(fd);
  return kTracedFd;
}

// The result becomes the exit status of the traced process, which the parent expects to be 0. Each
// kind of failure has its own number: 2 for set-up, 3 and 4 for a transfer, 5 for an unknown name
// and 6 for ending the cache.
int run_scenario(const std::string& name, const char* path) {
  io_cache cache{};
  if (name == "read") {
    // 10000 bytes from position 100 with an empty buffer: 8092 straight
    // into the destination (up to 8192), then one refill for the rest.
    int fd = traced_open(path, O_RDONLY);
    if (fd < 0 || init_io_cache(&cache, fd, 65536, IO_READ, 100, false, WZ_NO_SIZE_CHECK)) return 2;
    std::string buf(10000, '\0');
    if (wz_b_read(&cache, bytes(buf), buf.size())) return 3;
    // The rest of the refill, then a read that ends on a block: one direct
    // read, no refill.
    std::string more(65536 - 1908 + 8192, '\0');
    // The refill left 65536 - 1908 = 63628 bytes in the buffer and the file at 8192 + 65536 =
    // 73728. After those bytes are used up, 8192 are still wanted, a whole block from a block
    // boundary, so they can go straight to the destination.
    if (wz_b_read(&cache, bytes(more), more.size())) return 4;
  } else if (name == "write") {
    // Started at 1000: the first flush fills up to 65536; whole blocks of
    // what remains bypass the buffer.
    int fd = traced_open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0 || init_io_cache(&cache, fd, 65536, IO_WRITE, 1000, false, 0)) return 2;
    std::string data(70000, 'w');
    // The first 64536 bytes fill the buffer up to position 65536 and are flushed. Of the remaining
    // 5464, one block of 4096 is written directly and 1368 stay buffered until the cache is ended
    // below. Together with the start, 65536 + 4096 + 1368 = 71000.
    if (wz_b_write(&cache, bytes(data), data.size())) return 3;
  } else if (name == "temp") {
    // A cached temporary file that never fills its buffer makes no file
    // and no write.
    if (open_cached_file(&cache, path, "scenario", 8192, 0)) return 2;
    std::string data(1000, 't');
    if (wz_b_write(&cache, bytes(data), data.size())) return 3;
    close_cached_file(&cache);
    // This branch leaves early because the cache has been closed already and there is no traced
    // descriptor to close.
    return 0;
  } else if (name == "alloc") {
    // Run with the allocator refusing blocks over 1 MiB: each set-up steps
    // down from 4 MiB until its buffer can be had.  Prints the results.
    const struct {
      io_cache_type kind;
      bool async;
    } setups[] = {{IO_WRITE, false}, {IO_READ_APPEND, false}, {IO_WRITE, true}};
    for (const auto& s : setups) {
      int result = init_io_cache(&cache, -1, 4194304, s.kind, 0, s.async, WZ_REPORT);
      printf("%d %u\n", result, cache.buffer_size);
      // The same cache object serves all three set-ups, so each buffer is given back before the
      // next set-up overwrites the object.
      end_io_cache(&cache);
    }
    // The process leaves through _exit, which does not write out stdio buffers. Without this call
    // the printed results would be lost when stdout is a pipe.
    fflush(stdout);
    return 0;
  } else {
    return 5;
  }
  // Ending the cache writes the last buffered bytes, so it must happen while the traced descriptor
  // is open, and its failure counts as a failure of the scenario.
  if (end_io_cache(&cache)) return 6;
  close(kTracedFd);
  return 0;
}

// Runs the scenario, if this process was started for one, before any test.
const bool kScenarioProcess = [] {
  const char* name = getenv("WZ_IOCACHE_SCENARIO");
  if (!name) return false;
  fflush(stdout);
  // googletest's environment has not run at this point, so the scenario process sets the runtime
  // up itself.
  if (wz_init()) _exit(7);
  // _exit keeps the process from going on to main and the tests, and from adding exit-time work to
  // the trace. The file variable may be unset, as it is for the allocation scenario, whose branch
  // does not use the path.
  _exit(run_scenario(name, getenv("WZ_IOCACHE_FILE")));
}();

// The calls made on the scenario's descriptor: "name result" each.
std::vector<std::string> traced_calls(const std::string& scenario, const std::string& file,
                                      const TempDir& dir) {
  std::string log = dir.file("strace.log");
  // The link is resolved here, in the test process. Left to the shell command, /proc/self would
  // stand for whichever process looked it up there.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int status = -1;
  wz_test::run_command("WZ_IOCACHE_SCENARIO=" + scenario + " WZ_IOCACHE_FILE='" + file +
                           "' strace -f -qq -e trace=read,write,lseek,pread64,pwrite64,openat "
                           "-e signal=none -o '" + log + "' '" + self + "' 2>&1",
                       &status);
  EXPECT_EQ(status, 0) << "scenario " << scenario;
  std::vector<std::string> calls;
  std::istringstream in(wz_test::read_file(log));
  // A record such as: 1234 read(200, "..."..., 8092) = 8092 becomes "read 8092". The leading
  // process number is optional. An openat record has no number as its first argument, so it does
  // not match here and is handled separately below.
  const std::regex call(R"(^(?:\d+ +)?(\w+)\((\d+), .*\) += (-?\d+))");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, call) && std::stoi(m[2]) == kTracedFd)
      calls.push_back(m[1].str() + " " + m[3].str());
    // A temporary file gets whatever descriptor is free, not the traced one, so it is recognised
    // by its name instead.
    if (line.find("scenario") != std::string::npos && line.find("openat") != std::string::npos)
      calls.push_back("openat temp");
  }
  return calls;
}

// strace is installed and allowed to trace here (a sandbox may forbid it).
bool have_strace() {
  int status = -1;
  // The trial runs the harmless command true under strace. A missing program and a refused trace
  // both end with a status other than 0.
  wz_test::run_command("strace -qq -o /dev/null true >/dev/null 2>&1", &status);
  return status == 0;
}

TEST(IoCacheSyscalls, RefillsAndFlushesKeepToBlocks) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  TempDir dir;
  wz_test::write_file(dir.file("big"), random_bytes(300000, 10));
  using Calls = std::vector<std::string>;
  // One lseek appears in the whole list: after it the cache reads on sequentially and relies on
  // the descriptor's own position, even when direct reads and refills alternate.
  EXPECT_EQ(traced_calls("read", dir.file("big"), dir),
            (Calls{"lseek 100", "read 8092", "read 65536", "read 8192"}));
  EXPECT_EQ(traced_calls("write", dir.file("new"), dir),
            (Calls{"lseek 1000", "write 64536", "write 4096", "write 1368"}));
  // The file was created empty and writing began at 1000, so the first 1000 bytes are a hole that
  // reads as zeros.
  EXPECT_EQ(wz_test::read_file(dir.file("new")), std::string(1000, '\0') + std::string(70000, 'w'));
  // The directory is passed in place of a file. The empty list says two things: no temporary file
  // was opened and nothing was written to the traced descriptor.
  EXPECT_EQ(traced_calls("temp", dir.path(), dir), Calls{});
}

TEST(IoCacheInit, AllocationFailureStepsDownToWhatCanBeHad) {
  // Each failed size is followed by three quarters of it, rounded up to the
  // minimum unit (8192, or 16384 asynchronous), until one can be allocated:
  // 4194304, 3145728, 2359296, 1769472, 1327104, then 999424 fits under
  // 1 MiB.  The append kind allocates twice the size and goes on through
  // 753664 and 565248 to 425984.
  if (!wz_test::kAddressSanitizer) GTEST_SKIP() << "needs the address sanitizer's allocation limit";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int status = -1;
  // The allocator is told to return null over the limit instead of stopping the process, so the
  // cache can try a smaller size. Error output is dropped because just the printed results are
  // compared.
  std::string out = wz_test::run_command(
      "ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1:detect_leaks=0 "
      "WZ_IOCACHE_SCENARIO=alloc '" + self + "' 2>/dev/null",
      &status);
  EXPECT_EQ(status, 0);
  // Three quarters of 1327104 are 995328, which rounds up to 999424 in units of 8192 and of 16384
  // alike, hence the equal first and third lines. For the append kind, 565248 doubled is 1130496
  // and too large for 1048576, while 425984 doubled is 851968 and fits.
  EXPECT_EQ(out, "0 999424\n0 425984\n0 999424\n");
}

// ---------------------------------------------------------------------------
// Switching between reading and writing.

TEST(IoCacheReinit, WriteCacheReadsBackUnflushedBytes) {
  io_cache cache{};
  // No directory or prefix is needed, since the 5000 bytes fit into the buffer and no file is ever
  // made.
  ASSERT_EQ(open_cached_file(&cache, nullptr, nullptr, 65536, 0), 0);
  const std::string data = random_bytes(5000, 11);
  ASSERT_EQ(wz_b_write(&cache, bytes(data), data.size()), 0);
  ASSERT_EQ(reinit_io_cache(&cache, IO_READ, 0, false, false), 0);
  EXPECT_EQ(cache.fd, -1);  // kept in the buffer: no file was needed
  EXPECT_EQ(cache.file_end, 5000u);
  EXPECT_EQ(mismatch(read_in_chunks(&cache, data.size(), {777}), data), -1);
  expect_at_end(&cache);
  EXPECT_EQ(cache.fd, -1);
  close_cached_file(&cache);
}

TEST(IoCacheReinit, ReadingPastTheEndKeepsUnflushedBytesInPlace) {
  // A write cache turned to reading at `read_from` still holds the bytes it
  // has not flushed.  Reading past the end must not move them: ending the
  // cache, or switching back to writing, puts them where they were written.
  struct Case {
    const char* what;
    uint32_t start;        // the file's length and the cache's first position
    size_t written;        // bytes written through the cache (8192-byte buffer)
    uint32_t read_from;    // where the cache is turned to reading
    bool rewrite;          // then writes 10 bytes at read_from before ending
  };
  // In the rows that write past the first flush, the buffer is left holding positions 8192 to
  // 10000. From 0, the flush takes 8192 of 10000 bytes; from 1000, it takes 7192 of 9000 and ends
  // at the same boundary. Either way 1808 bytes remain that no file holds yet.
  const Case cases[] = {
      {"everything still in the buffer", 0, 5000, 0, false},
      {"the tail after a flush", 0, 10000, 8192, false},
      {"the tail after a flush, read from inside", 0, 10000, 9000, false},
      {"started inside a block", 1000, 9000, 8192, false},
      {"switched back to writing", 0, 10000, 8192, true},
      {"switched back to writing inside the tail", 1000, 9000, 9500, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string model = random_bytes(c.start, 25);
    wz_test::write_file(dir.file("f"), model);
    OpenCache oc(dir.file("f"), O_RDWR);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_WRITE, c.start, false, 0), 0);
    const std::string data = random_bytes(c.written, 26);
    ASSERT_EQ(wz_b_write(&oc.cache, bytes(data), data.size()), 0);
    model += data;

    ASSERT_EQ(reinit_io_cache(&oc.cache, IO_READ, c.read_from, false, false), 0);
    const size_t available = model.size() - c.read_from;
    // The request goes 100 bytes past the end on purpose, so the cache looks for more data while
    // it still holds bytes that were not flushed.
    std::string buf(available + 100, '\0');
    EXPECT_EQ(wz_b_read(&oc.cache, bytes(buf), buf.size()), 1);
    EXPECT_EQ(oc.cache.error, static_cast<int64_t>(available));
    EXPECT_EQ(mismatch(buf.substr(0, available), model.substr(c.read_from)), -1);
    EXPECT_EQ(wz_b_get(&oc.cache), WZ_B_EOF);
    EXPECT_EQ(wz_b_tell(&oc.cache), static_cast<wz_off_t>(model.size()));

    // The patch covers 10 bytes at read_from and the rest of the unflushed tail must survive it.
    // With read_from at 9500, positions 9510 to 10000 still have to reach the file when the cache
    // is ended.
    if (c.rewrite) {
      ASSERT_EQ(reinit_io_cache(&oc.cache, IO_WRITE, c.read_from, false, false), 0);
      const std::string patch(10, 'z');
      ASSERT_EQ(wz_b_write(&oc.cache, bytes(patch), patch.size()), 0);
      model.replace(c.read_from, patch.size(), patch);
    }
    EXPECT_EQ(end_io_cache(&oc.cache), 0);
    EXPECT_EQ(mismatch(wz_test::read_file(dir.file("f")), model), -1);
  }
}

TEST(IoCacheReinit, SwitchesMatchAModel) {
  // A file image in a std::string follows every write; each read must
  // return what the image holds.  Turned to reading, a write cache takes
  // its write position as the file's end (`known_end`).
  TempDir dir;
  std::string model;
  OpenCache oc(dir.file("f"), O_RDWR | O_CREAT);
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_WRITE, 0, false, 0), 0);
  std::mt19937 gen(12);
  uint32_t seed = 100;
  size_t known_end = 0;
  for (int step = 0; step < 300; step++) {
    const bool clear = gen() % 4 == 0;
    if (gen() % 2) {
      // Overwrite at pos, possibly extending the file.
      uint32_t pos = static_cast<uint32_t>(gen() % (model.size() + 1));
      ASSERT_EQ(reinit_io_cache(&oc.cache, IO_WRITE, pos, false, false), 0);
      std::string data = random_bytes(1 + gen() % 20000, seed++);
      ASSERT_EQ(wz_b_write(&oc.cache, bytes(data), data.size()), 0);
      if (model.size() < pos + data.size()) model.resize(pos + data.size());
      model.replace(pos, data.size(), data);
      // The known end is where the last write stopped, which may lie inside the file. If 5000
      // bytes are written at 1000 into a 30000-byte image, later reads may go up to 6000 although
      // the image is longer.
      known_end = pos + data.size();
    } else {
      uint32_t pos = static_cast<uint32_t>(gen() % (known_end + 1));
      // A switch with the clear flag drops what was not flushed.
      if (clear) {
        ASSERT_EQ(wz_b_flush_io_cache(&oc.cache, 1), 0);
      }
      ASSERT_EQ(reinit_io_cache(&oc.cache, IO_READ, pos, false, clear), 0);
      // The length is cut to the known end so that the read must succeed completely. It may come
      // out as 0 when pos is the known end, and a read of nothing has to succeed as well.
      size_t n = std::min<size_t>(1 + gen() % 30000, known_end - pos);
      std::string buf(n, '\0');
      ASSERT_EQ(wz_b_read(&oc.cache, bytes(buf), n), 0) << "step " << step;
      ASSERT_EQ(mismatch(buf, model.substr(pos, n)), -1) << "step " << step << " pos " << pos << " n " << n;
    }
  }
  // A last switch to reading, without the clear flag, comes before the end. Bytes still unflushed
  // at that moment must be written all the same, which the comparison with the image shows.
  ASSERT_EQ(reinit_io_cache(&oc.cache, IO_READ, 0, false, false), 0);
  EXPECT_EQ(end_io_cache(&oc.cache), 0);
  EXPECT_EQ(mismatch(wz_test::read_file(dir.file("f")), model), -1);
}

// ---------------------------------------------------------------------------
// Positioned writes.

TEST(IoCacheBlockWrite, KeepsBufferAndFileConsistent) {
  struct Write {
    uint32_t pos;
    size_t length;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
  };
  // The cache starts at 20000 over a 20000-byte file and first gets 3000
  // sequential bytes.
  const Case cases[] = {
      {"before the buffer", {{100, 500}}},
      {"across the buffer's start", {{19000, 2500}}},
      {"over buffered bytes", {{20500, 1000}}},
      {"continuing the end", {{23000, 100000}}},
      {"after a gap inside the buffer's range", {{25000, 100}}},
      {"beyond the buffer's range", {{200000, 5000}}},
      {"gap, then continuing writes", {{24000, 10}, {23000, 2000}, {25000, 70000}}},
  };
  TempDir dir;
  // Before the positioned writes, the buffer stands for positions 20000 to 23000. The 2500 bytes
  // at 19000 therefore split into 1000 that belong to the file alone and 1500 that replace
  // buffered ones. In the last row, the second write covers the 10 bytes set at 24000 and closes
  // the gap up to 25000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string model = random_bytes(20000, 13);
    wz_test::write_file(dir.file("f"), model);
    OpenCache oc(dir.file("f"), O_WRONLY);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 16384, IO_WRITE, 20000, false, 0), 0);
    std::string first = random_bytes(3000, 14);
    ASSERT_EQ(wz_b_write(&oc.cache, bytes(first), first.size()), 0);
    model += first;
    uint32_t seed = 15;
    for (const Write& w : c.writes) {
      std::string data = random_bytes(w.length, seed++);
      ASSERT_EQ(wz_block_write(&oc.cache, bytes(data), data.size(), w.pos), 0);
      // resize fills a gap with zeros, which is how a hole in the file reads. After the write at
      // 25000, positions 23000 to 24999 must be zero in the file too, so old buffer contents may
      // not slip out there. replace would also throw for a position past the string's end.
      if (model.size() < w.pos + data.size()) model.resize(w.pos + data.size());
      model.replace(w.pos, data.size(), data);
    }
    ASSERT_EQ(end_io_cache(&oc.cache), 0);
    EXPECT_EQ(mismatch(wz_test::read_file(dir.file("f")), model), -1);
  }
}

// ---------------------------------------------------------------------------
// Temporary files.

TEST(IoCacheTemp, CachedFileIsCreatedOnFlushAndUnlinked) {
  TempDir dir;
  io_cache cache{};
  ASSERT_EQ(open_cached_file(&cache, dir.path().c_str(), "run", 8192, WZ_REPORT), 0);
  EXPECT_EQ(cache.fd, -1);
  const std::string data = random_bytes(100000, 16);
  // 100000 bytes do not fit into 8192, so this write forces the first flush, and the file comes
  // into being here.
  ASSERT_EQ(wz_b_write(&cache, bytes(data), data.size()), 0);
  ASSERT_GE(cache.fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(cache.fd, &st), 0);
  // No links left means that the name was removed while the descriptor stayed open; the system
  // frees the file's space once it is closed.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_EQ(reinit_io_cache(&cache, IO_READ, 0, false, false), 0);
  EXPECT_EQ(mismatch(read_in_chunks(&cache, data.size(), {30000}), data), -1);
  // Kept aside because the number is needed after the cache has been closed, to ask the system
  // whether it is still open.
  int fd = cache.fd;
  close_cached_file(&cache);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
  EXPECT_EQ(cache.temp_dir, nullptr);
}

TEST(IoCacheTemp, CreateTempFileNamesAndLimits) {
  TempDir dir;
  char name[WZ_NAME_LEN];
  uint32_t created = wz_tmp_file_created;

  int fd = create_temp_file(name, dir.path().c_str(), nullptr, 0, 0);
  ASSERT_GE(fd, 0);
  // Without a prefix the name starts with "tmp." and then takes six random characters.
  EXPECT_TRUE(std::regex_match(std::string(name), std::regex(dir.path() + "/tmp\\.[A-Za-z0-9]{6}")))
      << name;
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(wz_tmp_file_created, created + 1);
  wz_close(fd, 0);

  // The prefix is cut to 23 characters; the directory gets its "/".
  std::string long_prefix(40, 'p');
  fd = create_temp_file(name, (dir.path() + "/").c_str(), long_prefix.c_str(), 0, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name).substr(0, dir.path().size() + 1 + 23),
            dir.path() + "/" + std::string(23, 'p'));
  // The directory was passed with a slash at its end, and the length leaves room for just one: a
  // second would make the name a character longer.
  EXPECT_EQ(strlen(name), dir.path().size() + 1 + 23 + 6);
  wz_close(fd, 0);

  // Without a directory, TMPDIR chooses.
  std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  // An unset variable and an empty one both give an empty saved string, so whether it was set is
  // kept separately. The value itself is copied because setenv may invalidate the pointer from
  // getenv.
  bool had = getenv("TMPDIR") != nullptr;
  setenv("TMPDIR", dir.path().c_str(), 1);
  fd = create_temp_file(name, nullptr, "env.", 0, 0);
  // TMPDIR is restored before the result is checked. A failed ASSERT leaves the test at once and
  // would otherwise leave the variable pointing into this test's directory.
  if (had)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name).substr(0, dir.path().size() + 5), dir.path() + "/env.");
  wz_close(fd, 0);

  // A missing directory fails, reported when the flags ask.
  wz_test::MessageLog log;
  wz_errno = 0;
  EXPECT_EQ(create_temp_file(name, dir.file("missing").c_str(), nullptr, 0, 0), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(create_temp_file(name, dir.file("missing").c_str(), nullptr, 0, WZ_REPORT), -1);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].number, WZE_CANT_CREATE);
  EXPECT_TRUE(std::regex_match(log.messages()[0].text,
                               std::regex("Can't create/write to file '" + dir.file("missing") +
                                          "/tmp\\.\\w{6}' \\(Errcode: 2\\)")))
      << log.messages()[0].text;

  // A cached file that cannot make its file fails at the first flush.
  io_cache cache{};
  // Opening succeeds although the directory does not exist, because the file is not made until
  // something has to be flushed.
  ASSERT_EQ(open_cached_file(&cache, dir.file("missing").c_str(), "c", 8192, 0), 0);
  const std::string data = random_bytes(10000, 24);
  EXPECT_EQ(wz_b_write(&cache, bytes(data), data.size()), 1);
  EXPECT_EQ(cache.error, -1);
  // One message more than before, although the cache was opened with flags 0: failing to make the
  // temporary file is reported whatever those flags say.
  EXPECT_EQ(log.messages().size(), 2u);
  close_cached_file(&cache);
}

TEST(IoCacheTemp, NameLengthBound) {
  // Directory plus prefix (with the six X) may reach 1022 characters.
  TempDir dir;
  std::string base = dir.path();
  std::string deep = base;
  // The path is built from components of 200 characters, since file systems commonly limit a
  // single name to 255. The last one fills up to exactly 1000.
  while (deep.size() + 201 < 1000) {
    deep += "/" + std::string(200, 'd');
  }
  deep += "/" + std::string(1000 - deep.size() - 1, 'e');
  ASSERT_EQ(deep.size(), 1000u);
  std::filesystem::create_directories(deep);
  char name[WZ_NAME_LEN];
  int fd = create_temp_file(name, deep.c_str(), nullptr, 0, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) wz_close(fd, 0);
  std::string longer = deep + std::string(12, 'x');  // 1012 + 10 = 1022
  std::filesystem::create_directories(longer);
  fd = create_temp_file(name, longer.c_str(), nullptr, 0, 0);
  EXPECT_GE(fd, 0);
  // 1012 for the directory, 1 for the slash and 10 for "tmp." with its six characters make 1023,
  // and the terminating zero brings the buffer use to 1024 bytes.
  EXPECT_EQ(strlen(name), 1023u);
  if (fd >= 0) wz_close(fd, 0);
  wz_errno = 0;
  // This directory is not created. The length must be refused before anything is tried on the file
  // system, or the error would be that of a missing directory.
  EXPECT_EQ(create_temp_file(name, (deep + std::string(13, 'x')).c_str(), nullptr, 0, 0), -1);
  EXPECT_EQ(wz_errno, WZ_ENAMETOOLONG);
}

// ---------------------------------------------------------------------------
// Pipes.

TEST(IoCachePipe, ReadsFifoToItsEnd) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = random_bytes(300000, 17);
  std::thread writer([&] {
    // Opening a FIFO waits until the other side is opened too, so the writer needs a thread of its
    // own.
    int fd = open(fifo.c_str(), O_WRONLY);
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
      // Small pieces, so that the reader meets a pipe that runs dry.
      ssize_t n = write(fd, data.data() + done, std::min<size_t>(5000, data.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The reader sees the end of the data when the last writing descriptor is closed; without this
    // it would wait on for more.
    if (fd >= 0) close(fd);
  });
  OpenCache oc(fifo, O_RDONLY);
  // WZ_FULL_IO: a refill waits for the writer instead of ending at a read
  // that found the pipe momentarily empty.
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 65536, IO_READ_PIPE, 0, false, WZ_FULL_IO), 0);
  std::string got = read_in_chunks(&oc.cache, data.size(), kChunkSizes);
  writer.join();
  EXPECT_EQ(mismatch(got, data), -1);
  expect_at_end(&oc.cache);
}

// ---------------------------------------------------------------------------
// Reading while appending.

TEST(IoCacheAppend, ReaderSeesFileThenAppendsInOrder) {
  TempDir dir;
  const std::string initial = random_bytes(30000, 18);
  wz_test::write_file(dir.file("f"), initial);
  OpenCache oc(dir.file("f"), O_RDWR);
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_READ_APPEND, 0, false, 0), 0);
  std::string model = initial;
  std::string read_back;
  std::mt19937 gen(19);
  uint32_t seed = 200;
  for (int step = 0; step < 200; step++) {
    if (gen() % 2) {
      // About three pieces in four are at most 3000 bytes and fit into the 8192-byte append area;
      // the others may reach 40000 and go well beyond it.
      std::string data = random_bytes(1 + gen() % (gen() % 4 ? 3000 : 40000), seed++);
      ASSERT_EQ(wz_b_safe_write(&oc.cache, bytes(data), data.size()), 0);
      model += data;
    } else {
      size_t n = 1 + gen() % 20000;
      std::string buf(n, '\0');
      size_t available = model.size() - read_back.size();
      int result = wz_b_read(&oc.cache, bytes(buf), n);
      size_t got = result ? static_cast<size_t>(oc.cache.error) : n;
      // A read comes up short exactly when more was asked for than has been appended and not yet
      // read. With 500 bytes waiting and 2000 wanted, the result is 1 and error is 500. Those 500
      // count as read, and a later read goes on behind them once more has been appended.
      ASSERT_EQ(result != 0, n > available) << "step " << step;
      ASSERT_EQ(got, std::min(n, available)) << "step " << step;
      ASSERT_EQ(mismatch(buf.substr(0, got), model.substr(read_back.size(), got)), -1) << "step " << step;
      read_back += buf.substr(0, got);
    }
  }
  EXPECT_EQ(end_io_cache(&oc.cache), 0);
  // Ending the cache also turns it from the append kind back into a plain read cache.
  EXPECT_EQ(oc.cache.kind, IO_READ);
  EXPECT_EQ(mismatch(wz_test::read_file(dir.file("f")), model), -1);
}

TEST(IoCacheAppend, ConcurrentAppenderAndReader) {
  TempDir dir;
  wz_test::write_file(dir.file("f"), "");
  OpenCache oc(dir.file("f"), O_RDWR);
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 8192, IO_READ_APPEND, 0, false, 0), 0);
  const std::string data = random_bytes(400000, 20);
  // The test takes no lock of its own around the cache. Appending in one thread while another
  // reads has to be kept in order by the cache itself.
  std::thread appender([&] {
    std::mt19937 gen(21);
    for (size_t pos = 0; pos < data.size();) {
      size_t n = std::min<size_t>(1 + gen() % 12000, data.size() - pos);
      if (wz_b_append(&oc.cache, bytes(data) + pos, n)) return;
      pos += n;
    }
  });
  std::string got;
  std::mt19937 gen(22);
  while (got.size() < data.size()) {
    size_t n = std::min<size_t>(1 + gen() % 9000, data.size() - got.size());
    std::string buf(n, '\0');
    // Catching up with the appender is normal here and gives a short read whose bytes must be
    // kept. A real failure leaves -1 in error, which turns into a huge size_t and is stopped by
    // the check that follows.
    size_t part = wz_b_read(&oc.cache, bytes(buf), n) ? static_cast<size_t>(oc.cache.error) : n;
    ASSERT_LE(part, n);
    got += buf.substr(0, part);
    if (part < n) std::this_thread::yield();
  }
  // The appender must be done with the cache before it is ended.
  appender.join();
  EXPECT_EQ(mismatch(got, data), -1);
  EXPECT_EQ(end_io_cache(&oc.cache), 0);
  EXPECT_EQ(mismatch(wz_test::read_file(dir.file("f")), data), -1);
}

// ---------------------------------------------------------------------------
// Shared readers.

TEST(IoCacheShare, ReadersGetTheWholeFile) {
  TempDir dir;
  const std::string data = random_bytes(500000, 23);
  wz_test::write_file(dir.file("f"), data);
  // The third reader leaves halfway in the second run.
  for (bool one_leaves : {false, true}) {
    SCOPED_TRACE(one_leaves);
    constexpr int kReaders = 3;
    OpenCache oc(dir.file("f"), O_RDONLY);
    ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 16384, IO_READ, 0, false, 0), 0);
    io_cache_share share;
    init_io_cache_share(&oc.cache, &share, kReaders);
    // The share is attached before the copies are made, so that every copy refers to it. All
    // copies also use the same buffer, and its ownership is taken from all but the first so that
    // it is freed once.
    std::vector<io_cache> caches(kReaders, oc.cache);
    for (int i = 1; i < kReaders; i++) caches[i].owns_buffer = 0;
    std::vector<std::string> got(kReaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; i++) {
      // The index is captured by value because the loop changes it while the threads run. Each
      // thread uses its own cache copy and its own result string, so these need no lock.
      threads.emplace_back([&, i] {
        io_cache* cache = &caches[i];
        size_t limit = one_leaves && i == 2 ? data.size() / 2 : data.size();
        // Each reader has its own seed and therefore its own chunk sizes, so the readers reach the
        // end of the shared buffer at different moments.
        std::mt19937 gen(30 + i);
        while (got[i].size() < limit) {
          size_t n = std::min<size_t>(1 + gen() % 7000, limit - got[i].size());
          std::string buf(n, '\0');
          if (wz_b_read(cache, bytes(buf), n)) break;
          got[i] += buf;
        }
        if (limit < data.size()) {
          // The share was set up for three readers. The one that stops early has to sign off, and
          // the other two must still get the whole file without it.
          remove_io_thread(cache);
        } else {
          expect_at_end(cache);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kReaders; i++) {
      size_t limit = one_leaves && i == 2 ? data.size() / 2 : data.size();
      EXPECT_EQ(mismatch(got[i], data.substr(0, limit)), -1) << "reader " << i;
    }
    // The threads worked on copies, so the original is out of date. The owning copy is put back,
    // and the cache is ended while the share still exists.
    oc.cache = caches[0];
    EXPECT_EQ(end_io_cache(&oc.cache), 0);
  }
}

TEST(IoCacheShare, EveryReaderSeesAReadError) {
  TempDir dir;
  wz_test::write_file(dir.file("f"), random_bytes(100000, 28));
  constexpr int kReaders = 2;
  OpenCache oc(dir.file("f"), O_WRONLY);  // reads fail with EBADF
  ASSERT_EQ(init_io_cache(&oc.cache, oc.fd, 16384, IO_READ, 0, false, 0), 0);
  io_cache_share share;
  init_io_cache_share(&oc.cache, &share, kReaders);
  std::vector<io_cache> caches(kReaders, oc.cache);
  caches[1].owns_buffer = 0;
  // -5 is a value the test does not expect from a read, so a thread that stored no result would be
  // noticed.
  std::vector<int> results(kReaders, -5);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReaders; i++) {
    threads.emplace_back([&, i] {
      uchar buf[10];
      // Both readers need the same first refill and it fails. Whichever of them makes the system
      // call, the other must also get result 1 with error -1 and may not be left waiting.
      results[i] = wz_b_read(&caches[i], buf, sizeof buf);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kReaders; i++) {
    EXPECT_EQ(results[i], 1) << "reader " << i;
    EXPECT_EQ(caches[i].error, -1) << "reader " << i;
  }
  oc.cache = caches[0];
  EXPECT_EQ(end_io_cache(&oc.cache), 0);
}

}  // namespace
