// Descriptor and stream I/O: results, wz_errno and the messages on standard
// error, the file table and the open counters.  Expected message texts are
// written out from the runtime's message table; file contents, modes and
// positions are checked with the system's own calls.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

// The full-disk wait sleeps through sleep(3).  This definition takes the
// place of the C library's in this program, so a test can count the waits
// and their length without waiting.
namespace {
std::vector<unsigned>* recorded_sleeps = nullptr;
}
extern "C" unsigned int sleep(unsigned int seconds) {
  if (recorded_sleeps) {
    recorded_sleeps->push_back(seconds);
    return 0;
  }
  struct timespec ts {};
  ts.tv_sec = seconds;
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
  return 0;
}

// A file larger than 2 GiB costs seconds of system time for every read of
// it, zeros included.  read(2) and pread(2) are defined here in the same
// way as sleep: on the one descriptor of a modelled file they serve the
// model, like Linux moving at most 0x7ffff000 bytes per call; every other
// descriptor goes to the system.
namespace {

struct large_file_model {
  int fd = -1;
  uint64_t size = 0;
  std::string tail;       // the file's last bytes; every byte before them is zero
  uint64_t position = 0;  // the descriptor's position, for read(2)
};
large_file_model large_file;

constexpr size_t kLinuxMaxTransfer = 0x7ffff000;

// Moves what the model holds at pos into the buffer.  Zeros are not
// written: the caller's buffer holds zeros where the file does.
ssize_t read_model(void* buffer, size_t count, uint64_t pos) {
  if (pos >= large_file.size) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>({count, kLinuxMaxTransfer, large_file.size - pos}));
  const uint64_t tail_start = large_file.size - large_file.tail.size();
  const uint64_t from = std::max(pos, tail_start), to = pos + n;
  if (from < to)
    memcpy(static_cast<char*>(buffer) + (from - pos), large_file.tail.data() + (from - tail_start), to - from);
  return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  if (fd < 0 || fd != large_file.fd) return syscall(SYS_read, fd, buffer, count);
  ssize_t n = read_model(buffer, count, large_file.position);
  large_file.position += static_cast<uint64_t>(n);
  return n;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t pos) {
  if (fd < 0 || fd != large_file.fd) return syscall(SYS_pread64, fd, buffer, count, pos);
  if (pos < 0) {
    errno = EINVAL;
    return -1;
  }
  return read_model(buffer, count, static_cast<uint64_t>(pos));
}

namespace {

const char* const kProgram = "wztest";

// One message as the default printer writes it (every file message rings
// the bell).
std::string message(const std::string& text) { return "\a" + std::string(kProgram) + ": " + text + "\n"; }

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

class FileIO : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wz_init();
    wz_progname = kProgram;
  }
  void SetUp() override {
    files_before_ = wz_file_opened;
    streams_before_ = wz_stream_opened;
  }
  void TearDown() override {
    EXPECT_EQ(wz_file_opened, files_before_) << "descriptors left counted";
    EXPECT_EQ(wz_stream_opened, streams_before_) << "streams left counted";
  }

  // A file of `size` pattern bytes; returns its path.
  std::string make_file(const std::string& name, size_t size) {
    std::string path = dir_.file(name);
    wz_test::write_file(path, wz_test::byte_pattern(size));
    return path;
  }

  wz_test::TempDir dir_;
  int32_t files_before_ = 0;
  int32_t streams_before_ = 0;
};

constexpr size_t ERR = WZ_IO_ERROR;

TEST_F(FileIO, ShortReadFortyBytesBeforeTheEnd) {
  // 100 bytes asked for 40 bytes before the end of a 140-byte file, through
  // each of the three reads.
  struct Case {
    wz_flags flags;
    size_t result;
    bool reports_eof;
  } cases[] = {
      {0, 40, false},
      {WZ_REPORT, 40, false},
      {WZ_FATAL, 40, false},
      {WZ_ALL_OR_ERROR, ERR, false},
      {WZ_FAIL_SHORT_IO, ERR, true},
      {WZ_ALL_OR_ERROR | WZ_REPORT, ERR, true},
      {WZ_ALL_OR_ERROR | WZ_FATAL, ERR, true},
      {WZ_FULL_IO, 40, false},
      {WZ_FULL_IO | WZ_ALL_OR_ERROR, ERR, false},
      {WZ_FULL_IO | WZ_FAIL_SHORT_IO, ERR, true},
  };
  std::string path = make_file("t.ISD", 140);
  int fd = wz_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  FILE* stream = wz_fopen(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(stream, nullptr);
  struct Reader {
    const char* name;
    std::function<size_t(uchar*, wz_flags)> read;
    int error;           // wz_errno afterwards
    int reported_error;  // the error number in the message
  } readers[] = {
      {"wz_read",
       [&](uchar* buffer, wz_flags flags) {
         EXPECT_EQ(wz_seek(fd, 100, SEEK_SET, 0), 100);
         return wz_read(fd, buffer, 100, flags);
       },
       -1, -1},
      {"wz_pread",
       [&](uchar* buffer, wz_flags flags) {
         EXPECT_EQ(wz_seek(fd, 0, SEEK_SET, 0), 0);
         size_t result = wz_pread(fd, buffer, 100, 100, flags);
         EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "pread moved the position";
         return result;
       },
       0, 0},
      {"wz_fread",
       [&](uchar* buffer, wz_flags flags) {
         EXPECT_EQ(wz_fseek(stream, 100, SEEK_SET, 0), 100);
         return wz_fread(stream, buffer, 100, flags);
       },
       -1, 0},
  };
  for (const Reader& reader : readers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << reader.name << " " << c.flags);
      std::string buffer(100, '\0');
      wz_errno = 12345;
      wz_test::CaptureFd err(2);
      EXPECT_EQ(reader.read(bytes(buffer), c.flags), c.result);
      EXPECT_EQ(err.finish(), c.reports_eof ? message("Unexpected eof found when reading file '" + path +
                                                      "' (Errcode: " + std::to_string(reader.reported_error) + ")")
                                            : "");
      EXPECT_EQ(wz_errno, reader.error);
      EXPECT_EQ(buffer.substr(0, 40), wz_test::byte_pattern(140).substr(100));
    }
  }
  EXPECT_EQ(wz_fclose(stream, 0), 0);
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, CompleteTransfersReturnCountOrZero) {
  std::string path = dir_.file("w.ISD");
  int fd = wz_create(path.c_str(), 0, O_RDWR | O_TRUNC, WZ_REPORT);
  ASSERT_GE(fd, 0);
  std::string first = wz_test::byte_pattern(1000, 1), second = wz_test::byte_pattern(500, 2);
  EXPECT_EQ(wz_write(fd, bytes(first), first.size(), 0), 1000u);
  EXPECT_EQ(wz_write(fd, bytes(second), second.size(), WZ_ALL_OR_ERROR), 0u);
  EXPECT_EQ(wz_write(fd, bytes(second), 0, 0), 0u);
  EXPECT_EQ(wz_test::read_file(path), first + second);

  std::string buffer(1500, '\0');
  EXPECT_EQ(wz_seek(fd, 0, SEEK_SET, 0), 0);
  EXPECT_EQ(wz_read(fd, bytes(buffer), 1000, 0), 1000u);
  EXPECT_EQ(wz_tell(fd, 0), 1000);
  EXPECT_EQ(wz_read(fd, bytes(buffer) + 1000, 500, WZ_FAIL_SHORT_IO), 0u);
  EXPECT_EQ(buffer, first + second);
  EXPECT_EQ(wz_pread(fd, bytes(buffer), 10, 995, 0), 10u);
  EXPECT_EQ(buffer.substr(0, 10), (first + second).substr(995, 10));
  EXPECT_EQ(wz_pread(fd, bytes(buffer), 10, 0, WZ_ALL_OR_ERROR), 0u);
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, PositionsBeyondFourGigabytes) {
  // A sparse file: positions past 2^32 must reach the system unchanged.
  const wz_off_t far = (wz_off_t{1} << 32) + 10;
  std::string path = dir_.file("big.ISD");
  int fd = wz_create(path.c_str(), 0, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  std::string data = "far away";
  EXPECT_EQ(wz_pwrite(fd, bytes(data), data.size(), far, 0), data.size());
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, far + static_cast<wz_off_t>(data.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  std::string buffer(data.size(), '\0');
  EXPECT_EQ(wz_pread(fd, bytes(buffer), buffer.size(), far, 0), data.size());
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(wz_seek(fd, far + 2, SEEK_SET, 0), far + 2);
  EXPECT_EQ(wz_read(fd, bytes(buffer), 3, 0), 3u);
  EXPECT_EQ(buffer.substr(0, 3), "r a");
  EXPECT_EQ(wz_tell(fd, 0), far + 5);
  EXPECT_EQ(wz_close(fd, 0), 0);
}

// Reserved memory of a given size, zero and untouched: only the pages
// written to cost memory.
class ReservedBuffer {
 public:
  explicit ReservedBuffer(size_t size) : size_(size) {
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base != MAP_FAILED) base_ = static_cast<uchar*>(base);
  }
  ~ReservedBuffer() {
    if (base_) munmap(base_, size_);
  }
  uchar* data() const { return base_; }
  size_t size() const { return size_; }
  // The last n bytes.
  std::string tail(size_t n) const { return std::string(reinterpret_cast<char*>(base_) + size_ - n, n); }
  void clear_tail(size_t n) { memset(base_ + size_ - n, 0, n); }

 private:
  uchar* base_ = nullptr;
  size_t size_;
};

TEST_F(FileIO, ReadsOfMoreThanTwoGigabytesAreComplete) {
  // The system moves at most about 2 GiB per read: a larger request must
  // not come back as a short read when the file holds every byte.  The file
  // (modelled, see read above) has a mark in its last 4096 bytes, so a
  // continuation read from the wrong place, or into the wrong place, is
  // seen too.
  ReservedBuffer buffer(size_t{1025} << 21);  // 2 GiB + 2 MiB
  ASSERT_NE(buffer.data(), nullptr);
  const size_t size = buffer.size();
  int fd = memfd_create("source", 0);
  ASSERT_GE(fd, 0);
  const std::string mark = wz_test::byte_pattern(4096, 11);
  large_file = {fd, size, mark, 0};
  struct Case {
    bool positioned;
    wz_flags flags;
    size_t result;
  } cases[] = {
      {false, 0, size}, {false, WZ_ALL_OR_ERROR, 0}, {true, 0, size}, {true, WZ_FAIL_SHORT_IO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.positioned << " " << c.flags);
    buffer.clear_tail(2 * mark.size());
    large_file.position = 0;
    wz_test::CaptureFd err(2);
    size_t result = c.positioned ? wz_pread(fd, buffer.data(), size, 0, c.flags)
                                 : wz_read(fd, buffer.data(), size, c.flags);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err.finish(), "");
    EXPECT_TRUE(buffer.tail(2 * mark.size()) == std::string(mark.size(), '\0') + mark);
    EXPECT_EQ(large_file.position, c.positioned ? 0 : size);
  }
  // At the end of the file the continuation is an ordinary short read.
  wz_errno = 0;
  EXPECT_EQ(wz_pread(fd, buffer.data(), size, 4096, 0), size - 4096);
  EXPECT_EQ(wz_errno, 0);
  EXPECT_EQ(wz_pread(fd, buffer.data(), size, 4096, WZ_ALL_OR_ERROR), ERR);
  large_file = {};
  close(fd);
}

TEST_F(FileIO, SeekAndTellFailures) {
  std::string path = make_file("s.ISD", 10);
  int fd = wz_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  wz_test::CaptureFd err(2);
  EXPECT_EQ(wz_seek(fd, -1, SEEK_SET, WZ_REPORT), WZ_POS_ERROR);
  EXPECT_EQ(wz_errno, EINVAL);
  EXPECT_EQ(wz_tell(-1, WZ_REPORT), WZ_POS_ERROR);
  EXPECT_EQ(wz_errno, EBADF);
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, ReadErrorsReportMessageTwo) {
  std::string path = make_file("r.ISD", 10);
  int fd = wz_open(path.c_str(), O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  const std::string report = message("Error reading file '" + path + "' (Errcode: 9)");
  struct Case {
    bool positioned;
    wz_flags flags;
    bool reports;
  } cases[] = {
      {false, 0, false},          {false, WZ_ALL_OR_ERROR, false}, {false, WZ_REPORT, true},
      {false, WZ_FATAL, true},    {false, WZ_FAIL_SHORT_IO, true}, {true, 0, false},
      {true, WZ_REPORT, true},    {true, WZ_FAIL_SHORT_IO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.positioned << " " << c.flags);
    uchar buffer[10];
    wz_errno = 0;
    wz_test::CaptureFd err(2);
    size_t result = c.positioned ? wz_pread(fd, buffer, 10, 0, c.flags) : wz_read(fd, buffer, 10, c.flags);
    EXPECT_EQ(result, ERR);
    EXPECT_EQ(err.finish(), c.reports ? report : "");
    EXPECT_EQ(wz_errno, EBADF);
  }
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, FullIoReadsAcrossShortReads) {
  // A packet socket gives one packet per read, so the short reads are
  // certain.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  ASSERT_EQ(send(sv[1], "abcd", 4, 0), 4);
  ASSERT_EQ(send(sv[1], "efghij", 6, 0), 6);
  ASSERT_EQ(send(sv[1], "xyz", 3, 0), 3);
  ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
  std::string buffer(20, '\0');
  EXPECT_EQ(wz_read(sv[0], bytes(buffer), 10, WZ_FULL_IO), 10u);
  EXPECT_EQ(buffer.substr(0, 10), "abcdefghij");
  // The end of the stream before the count is complete: a short read of the
  // whole call.
  {
    wz_errno = 0;
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_read(sv[0], bytes(buffer), 10, WZ_FULL_IO), 3u);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(wz_errno, -1);
    EXPECT_EQ(buffer.substr(0, 3), "xyz");
  }
  close(sv[0]);
  close(sv[1]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  ASSERT_EQ(send(sv[1], "abcd", 4, 0), 4);
  ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
  {
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_read(sv[0], bytes(buffer), 10, WZ_FULL_IO | WZ_FAIL_SHORT_IO), ERR);
    EXPECT_EQ(err.finish(), message("Unexpected eof found when reading file '" +
                                    std::string(wz_filename(sv[0])) + "' (Errcode: -1)"));
  }
  close(sv[0]);
  close(sv[1]);

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  ASSERT_EQ(send(sv[1], "abcd", 4, 0), 4);
  ASSERT_EQ(send(sv[1], "efghij", 6, 0), 6);
  EXPECT_EQ(wz_read(sv[0], bytes(buffer), 10, 0), 4u) << "without WZ_FULL_IO one read only";
  close(sv[0]);
  close(sv[1]);
}

std::atomic<int> interrupts{0};
extern "C" void count_interrupt(int) { interrupts++; }

// Installs count_interrupt for SIGUSR1 without SA_RESTART, so that a
// blocked system call returns EINTR.
class InterruptHandler {
 public:
  InterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = count_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptHandler() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Writes into the pipe until it is full, so that the next write blocks;
// returns the bytes written.
size_t fill_pipe(int write_end) {
  int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  std::string chunk(4096, 'x');
  size_t filled = 0;
  for (ssize_t n; (n = write(write_end, chunk.data(), chunk.size())) > 0;) filled += static_cast<size_t>(n);
  fcntl(write_end, F_SETFL, flags);
  return filled;
}

TEST_F(FileIO, InterruptedReadAndWriteAreRepeated) {
  InterruptHandler handler;
  pthread_t self = pthread_self();
  int p[2];
  ASSERT_EQ(pipe(p), 0);

  // Read: blocked on an empty pipe, interrupted, then fed.
  interrupts = 0;
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(write(p[1], "hello", 5), 5);
  });
  std::string buffer(5, '\0');
  EXPECT_EQ(wz_read(p[0], bytes(buffer), 5, WZ_FAIL_SHORT_IO), 0u);
  feeder.join();
  EXPECT_EQ(buffer, "hello");
  EXPECT_EQ(interrupts.load(), 1);

  // Write: blocked on a full pipe, interrupted, then drained.
  size_t filled = fill_pipe(p[1]);
  interrupts = 0;
  std::thread drainer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string sink(filled + 10, '\0');
    size_t drained = 0;
    while (drained < filled + 10) {
      ssize_t n = read(p[0], sink.data(), sink.size());
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  });
  std::string ten(10, 'y');
  EXPECT_EQ(wz_write(p[1], bytes(ten), ten.size(), WZ_FAIL_SHORT_IO), 0u);
  drainer.join();
  EXPECT_EQ(interrupts.load(), 1);
  close(p[0]);
  close(p[1]);
}

TEST_F(FileIO, InterruptedStreamWriteGoesOn) {
  // A stream on a full pipe: the write is interrupted before it moved a
  // byte, and goes on once the pipe is drained; every byte arrives once.
  InterruptHandler handler;
  pthread_t self = pthread_self();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  size_t filled = fill_pipe(p[1]);
  FILE* stream = wz_fdopen(p[1], "pipe", O_WRONLY, 0);
  ASSERT_NE(stream, nullptr);
  interrupts = 0;
  std::string received;
  std::thread drainer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(self, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char sink[65536];
    for (ssize_t n; (n = read(p[0], sink, sizeof sink)) > 0;) received.append(sink, static_cast<size_t>(n));
  });
  std::string data = wz_test::byte_pattern(10000, 7);
  EXPECT_EQ(wz_fwrite(stream, bytes(data), data.size(), WZ_FAIL_SHORT_IO), 0u);
  EXPECT_EQ(wz_fclose(stream, 0), 0);  // ends the drainer's reads
  drainer.join();
  EXPECT_EQ(interrupts.load(), 1);
  ASSERT_EQ(received.size(), filled + data.size());
  EXPECT_TRUE(received.compare(filled, data.size(), data) == 0);
  close(p[0]);
}

TEST_F(FileIO, WriteToFullDisk) {
  const std::string report = message("Error writing file '/dev/full' (Errcode: 28)");
  struct Case {
    wz_flags flags;
    bool reports;
  } cases[] = {
      {0, false},
      {WZ_REPORT, false},  // message 3 belongs to the all-or-error calls
      {WZ_FATAL, false},
      {WZ_ALL_OR_ERROR, false},
      {WZ_FAIL_SHORT_IO, true},
      {WZ_ALL_OR_ERROR | WZ_REPORT, true},
      {WZ_ALL_OR_ERROR | WZ_FATAL, true},
  };
  int fd = wz_open("/dev/full", O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  std::string data = wz_test::byte_pattern(100);
  for (bool positioned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << positioned << " " << c.flags);
      wz_errno = 0;
      wz_test::CaptureFd err(2);
      size_t result = positioned ? wz_pwrite(fd, bytes(data), data.size(), 0, c.flags)
                                 : wz_write(fd, bytes(data), data.size(), c.flags);
      EXPECT_EQ(result, ERR);
      EXPECT_EQ(err.finish(), c.reports ? report : "");
      EXPECT_EQ(wz_errno, ENOSPC);
    }
  }
  EXPECT_EQ(wz_close(fd, 0), 0);
}

// Counts the messages; sets the calling thread's abort flag at the
// `abort_at`-th, which ends the full-disk wait.  Prints like the default
// printer.
int disk_full_messages = 0;
int disk_full_abort_at = 0;
int disk_full_hook(int number, const char* text, int msg_flags) {
  EXPECT_EQ(number, WZE_DISK_FULL);
  EXPECT_EQ(msg_flags, WZ_MSG_BELL | WZ_MSG_NO_REFRESH);
  if (++disk_full_messages == disk_full_abort_at) _wz_thread_var()->abort = 1;
  return wz_message_no_curses(number, text, msg_flags);
}

TEST_F(FileIO, FullDiskWaitReportsFirstAndEveryTenthWait) {
  int fd = wz_open("/dev/full", O_WRONLY, 0);
  ASSERT_GE(fd, 0);
  std::string data = wz_test::byte_pattern(100);
  const uint32_t saved_interval = wz_disk_full_wait_secs;
  EXPECT_EQ(saved_interval, 60u);
  wz_error_hook saved_hook = error_handler_hook;
  error_handler_hook = disk_full_hook;
  for (uint32_t interval : {60u, 5u}) {
    for (bool positioned : {false, true}) {
      SCOPED_TRACE(testing::Message() << interval << " " << positioned);
      wz_disk_full_wait_secs = interval;
      std::vector<unsigned> sleeps;
      recorded_sleeps = &sleeps;
      disk_full_messages = 0;
      disk_full_abort_at = 3;  // the 21st wait
      wz_test::CaptureFd err(2);
      size_t result = positioned ? wz_pwrite(fd, bytes(data), data.size(), 0, WZ_WAIT_IF_FULL)
                                 : wz_write(fd, bytes(data), data.size(), WZ_WAIT_IF_FULL);
      std::string printed = err.finish();
      recorded_sleeps = nullptr;
      _wz_thread_var()->abort = 0;
      EXPECT_EQ(result, ERR);
      EXPECT_EQ(wz_errno, ENOSPC);
      EXPECT_EQ(sleeps, std::vector<unsigned>(21, interval));
      std::string one = message("Disk is full writing '/dev/full' (Errcode: 28). Waiting for someone to "
                                "free space... Retry in " +
                                std::to_string(interval) + " secs");
      EXPECT_EQ(printed, one + one + one);
    }
  }

  // An abort flag already set: no wait at all, and the failure is reported
  // as for any other write error.
  std::vector<unsigned> sleeps;
  recorded_sleeps = &sleeps;
  _wz_thread_var()->abort = 1;
  error_handler_hook = saved_hook;
  {
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_write(fd, bytes(data), data.size(), WZ_WAIT_IF_FULL | WZ_FAIL_SHORT_IO), ERR);
    EXPECT_EQ(err.finish(), message("Error writing file '/dev/full' (Errcode: 28)"));
  }
  _wz_thread_var()->abort = 0;
  recorded_sleeps = nullptr;
  EXPECT_TRUE(sleeps.empty());
  wz_disk_full_wait_secs = saved_interval;
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, FileTableNames) {
  EXPECT_STREQ(wz_filename(-1), "UNKNOWN");
  EXPECT_STREQ(wz_filename(-1000), "UNKNOWN");
  EXPECT_STREQ(wz_filename(64), "UNKNOWN");
  EXPECT_STREQ(wz_filename(static_cast<int>(wz_file_limit)), "UNKNOWN");
  std::string path = make_file("n.ISD", 1);
  int fd = wz_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_STREQ(wz_filename(fd), path.c_str());
  EXPECT_EQ(wz_file_info[fd].type, FILE_BY_OPEN);
  EXPECT_EQ(wz_file_opened, files_before_ + 1);
  EXPECT_EQ(wz_close(fd, 0), 0);
  EXPECT_STREQ(wz_filename(fd), "UNOPENED");
  EXPECT_EQ(wz_file_opened, files_before_);

  fd = wz_create(dir_.file("c.ISD").c_str(), 0, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wz_file_info[fd].type, FILE_BY_CREATE);
  EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, SeventyOpenFilesLeaveHighDescriptorsUnnamed) {
  std::string path = make_file("many.ISD", 1);
  std::vector<int> fds;
  for (int i = 0; i < 70; i++) {
    int fd = wz_open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  EXPECT_EQ(wz_file_opened, files_before_ + 70);
  int high = -1;
  for (int fd : fds) {
    if (fd >= 64) {
      EXPECT_STREQ(wz_filename(fd), "UNKNOWN");
      high = fd;
    } else {
      EXPECT_STREQ(wz_filename(fd), path.c_str());
    }
  }
  ASSERT_GE(high, 64);
  {
    wz_test::CaptureFd err(2);
    uchar byte = 0;
    EXPECT_EQ(wz_write(high, &byte, 1, WZ_FAIL_SHORT_IO), ERR);
    EXPECT_EQ(err.finish(), message("Error writing file 'UNKNOWN' (Errcode: 9)"));
  }
  // A stream on a high descriptor is only counted.
  FILE* stream = wz_fopen(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(fileno(stream), 64);
  EXPECT_STREQ(wz_filename(fileno(stream)), "UNKNOWN");
  EXPECT_EQ(wz_stream_opened, streams_before_ + 1);
  EXPECT_EQ(wz_file_opened, files_before_ + 70);
  EXPECT_EQ(wz_fclose(stream, 0), 0);
  EXPECT_EQ(wz_stream_opened, streams_before_);
  for (int fd : fds) EXPECT_EQ(wz_close(fd, 0), 0);
}

TEST_F(FileIO, OpenAndCreateFailures) {
  std::string missing = dir_.file("missing.ISD");
  std::string in_missing_dir = dir_.file("no/such.ISD");
  std::string existing = make_file("here.ISD", 1);
  struct Case {
    bool create;
    std::string name;
    int open_flags;
    wz_flags flags;
    int error;
    std::string printed;
  } cases[] = {
      {false, missing, O_RDONLY, 0, ENOENT, ""},
      {false, missing, O_RDONLY, WZ_FAIL_SHORT_IO, ENOENT, ""},
      {false, missing, O_RDONLY, WZ_FAIL_NOT_FOUND, ENOENT, message("File '" + missing + "' not found (Errcode: 2)")},
      {false, missing, O_RDONLY, WZ_REPORT, ENOENT, message("File '" + missing + "' not found (Errcode: 2)")},
      {false, missing, O_RDONLY, WZ_FATAL, ENOENT, message("File '" + missing + "' not found (Errcode: 2)")},
      {true, in_missing_dir, O_RDWR, 0, ENOENT, ""},
      {true, in_missing_dir, O_RDWR, WZ_REPORT, ENOENT,
       message("Can't create/write to file '" + in_missing_dir + "' (Errcode: 2)")},
      {true, existing, O_RDWR | O_EXCL, WZ_FAIL_NOT_FOUND, EEXIST,
       message("Can't create/write to file '" + existing + "' (Errcode: 17)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.flags);
    wz_errno = 0;
    wz_test::CaptureFd err(2);
    int fd = c.create ? wz_create(c.name.c_str(), 0, c.open_flags, c.flags)
                      : wz_open(c.name.c_str(), c.open_flags, c.flags);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err.finish(), c.printed);
    EXPECT_EQ(wz_errno, c.error);
    EXPECT_EQ(wz_file_opened, files_before_);
  }
}

TEST_F(FileIO, CreateUsesGivenModeOrUmask) {
  mode_t saved = umask(0);
  struct Case {
    int mode;
    int expected;
  } cases[] = {{0, wz_umask}, {0600, 0600}, {0644, 0644}};
  int n = 0;
  for (const Case& c : cases) {
    std::string path = dir_.file("m" + std::to_string(n++));
    int fd = wz_create(path.c_str(), c.mode, O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.expected)) << c.mode;
    EXPECT_EQ(wz_close(fd, 0), 0);
  }
  umask(saved);
}

// A file that must be the process's own: created in a held folder with
// the mode asked for whatever the umask, never over a name that exists (a
// link included, its target untouched), and removed only while its name
// still denotes it.
TEST_F(FileIO, CreateNewAtIsExclusiveExactAndRemovedOnlyWhileItsOwn) {
  const int dir_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const mode_t saved = umask(077);
  struct Case {
    int mode;
    mode_t expected;
  } modes[] = {{0600, 0600}, {0644, 0644}, {0, static_cast<mode_t>(wz_umask) & ~077u}};
  int n = 0;
  for (const Case& c : modes) {
    const std::string name = "n" + std::to_string(n++);
    wz_file_id made{};
    const int fd = wz_create_new_at(dir_fd, name.c_str(), name.c_str(), c.mode, O_RDWR, 0, &made);
    ASSERT_GE(fd, 0) << c.mode;
    struct stat st {};
    ASSERT_EQ(stat(dir_.file(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.mode;
    EXPECT_TRUE(wz_same_file(made, {true, st.st_dev, st.st_ino}));
    EXPECT_STREQ(wz_filename(fd), name.c_str());
    EXPECT_EQ(wz_close(fd, 0), 0);
  }
  umask(saved);

  // Nothing standing under the name is taken: a file, or a link (whose
  // target, missing here, is not created either).
  make_file("taken", 3);
  ASSERT_EQ(symlink(dir_.file("target").c_str(), dir_.file("link").c_str()), 0);
  for (const char* name : {"taken", "link"}) {
    wz_file_id made{true, 1, 1};
    EXPECT_EQ(wz_create_new_at(dir_fd, name, name, 0600, O_RDWR, 0, &made), -1) << name;
    EXPECT_EQ(wz_errno, EEXIST) << name;
    EXPECT_FALSE(made.exists) << name;
  }
  EXPECT_NE(access(dir_.file("target").c_str(), F_OK), 0);
  EXPECT_EQ(wz_test::read_file(dir_.file("taken")).size(), 3u);

  // Another file put under the name of one made stays.
  wz_file_id made{};
  int fd = wz_create_new_at(dir_fd, "gone", "gone", 0600, O_RDWR, 0, &made);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wz_close(fd, 0), 0);
  ASSERT_EQ(rename(dir_.file("taken").c_str(), dir_.file("gone").c_str()), 0);
  EXPECT_EQ(wz_remove_made_at(dir_fd, "gone", made), -1);
  EXPECT_EQ(access(dir_.file("gone").c_str(), F_OK), 0);
  fd = wz_create_new_at(dir_fd, "mine", "mine", 0600, O_RDWR, 0, &made);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wz_close(fd, 0), 0);
  EXPECT_EQ(wz_remove_made_at(dir_fd, "mine", made), 0);
  EXPECT_NE(access(dir_.file("mine").c_str(), F_OK), 0);
  close(dir_fd);
}

TEST_F(FileIO, FailedCloseStillEmptiesEntryAndLowersCount) {
  std::string path = make_file("cl.ISD", 1);
  int fd = wz_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  wz_test::CaptureFd err(2);  // opens its descriptors before fd is free again
  ASSERT_EQ(close(fd), 0);     // behind the layer's back
  EXPECT_EQ(wz_close(fd, WZ_REPORT), -1);
  EXPECT_EQ(err.finish(), message("Error on close of '" + path + "' (Errcode: 9)"));
  EXPECT_EQ(wz_errno, EBADF);
  EXPECT_STREQ(wz_filename(fd), "UNOPENED");
  // The count is back where it was: checked by TearDown.
}

TEST_F(FileIO, StreamModesFollowOpenFlags) {
  struct Case {
    int open_flags;
    int access;
    bool append;
    bool truncates;
  } cases[] = {
      {O_RDONLY, O_RDONLY, false, false},          // "r"
      {O_WRONLY, O_WRONLY, false, true},           // "w"
      {O_RDWR, O_RDWR, false, false},              // "r+"
      {O_RDWR | O_APPEND, O_RDWR, true, false},    // "a+"
      {O_WRONLY | O_APPEND, O_RDWR, true, false},  // "a+"
      {O_RDWR | O_CREAT, O_RDWR, false, true},     // "w+"
      {O_WRONLY | O_TRUNC, O_RDWR, false, true},   // "w+"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_flags);
    std::string path = make_file("mode.ISD", 10);
    FILE* stream = wz_fopen(path.c_str(), c.open_flags, WZ_REPORT);
    ASSERT_NE(stream, nullptr);
    int fd = fileno(stream);
    int fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, c.access);
    EXPECT_EQ((fl & O_APPEND) != 0, c.append);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.truncates ? 0 : 10);
    EXPECT_STREQ(wz_filename(fd), path.c_str());
    EXPECT_EQ(wz_file_info[fd].type, STREAM_BY_FOPEN);
    EXPECT_EQ(wz_stream_opened, streams_before_ + 1);
    EXPECT_EQ(wz_file_opened, files_before_);
    EXPECT_EQ(wz_fclose(stream, 0), 0);
    EXPECT_STREQ(wz_filename(fd), "UNOPENED");
  }
}

TEST_F(FileIO, StreamOpenFailures) {
  std::string missing = dir_.file("missing.ISD");
  struct Case {
    int open_flags;
    wz_flags flags;
    std::string printed;
  } cases[] = {
      {O_RDONLY, 0, ""},
      {O_RDONLY, WZ_FAIL_NOT_FOUND, message("File '" + missing + "' not found (Errcode: 2)")},
      {O_RDONLY, WZ_REPORT, message("File '" + missing + "' not found (Errcode: 2)")},
      {O_RDWR, WZ_FATAL, message("Can't create/write to file '" + missing + "' (Errcode: 2)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open_flags << " " << c.flags);
    wz_errno = 0;
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_fopen(missing.c_str(), c.open_flags, c.flags), nullptr);
    EXPECT_EQ(err.finish(), c.printed);
    EXPECT_EQ(wz_errno, ENOENT);
    EXPECT_EQ(wz_stream_opened, streams_before_);
  }
}

TEST_F(FileIO, FdopenCountsTheDescriptorAsAStream) {
  std::string path = make_file("fd.ISD", 10);
  int fd = wz_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  FILE* stream = wz_fdopen(fd, "another name", O_RDONLY, 0);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(wz_file_opened, files_before_);
  EXPECT_EQ(wz_stream_opened, streams_before_ + 1);
  EXPECT_STREQ(wz_filename(fd), path.c_str()) << "the registered name stays";
  EXPECT_EQ(wz_file_info[fd].type, STREAM_BY_FDOPEN);
  EXPECT_EQ(wz_fclose(stream, 0), 0);
  EXPECT_STREQ(wz_filename(fd), "UNOPENED");

  // A descriptor the layer did not open takes the name given.
  int raw = open(path.c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  stream = wz_fdopen(raw, "given name", O_RDONLY, 0);
  ASSERT_NE(stream, nullptr);
  EXPECT_STREQ(wz_filename(raw), "given name");
  EXPECT_EQ(wz_fclose(stream, 0), 0);

  for (wz_flags flags : {0, WZ_REPORT, WZ_FATAL, WZ_FAIL_NOT_FOUND}) {
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_fdopen(-1, "x", O_RDONLY, flags), nullptr);
    EXPECT_EQ(err.finish(), (flags & (WZ_REPORT | WZ_FATAL)) ? message("Can't open stream from handle (Errcode: 9)") : "");
    EXPECT_EQ(wz_errno, EBADF);
  }
}

TEST_F(FileIO, FailedFcloseKeepsTheStreamCounted) {
  FILE* stream = wz_fopen("/dev/full", O_WRONLY, 0);
  ASSERT_NE(stream, nullptr);
  int fd = fileno(stream);
  std::string data = wz_test::byte_pattern(10);
  EXPECT_EQ(wz_fwrite(stream, bytes(data), data.size(), 0), 10u);  // still buffered
  wz_test::CaptureFd err(2);
  EXPECT_EQ(wz_fclose(stream, WZ_REPORT), EOF);
  EXPECT_EQ(err.finish(), message("Error on close of '/dev/full' (Errcode: 28)"));
  EXPECT_EQ(wz_errno, ENOSPC);
  EXPECT_EQ(wz_stream_opened, streams_before_ + 1);
  EXPECT_STREQ(wz_filename(fd), "UNOPENED");
  pthread_mutex_lock(&THR_LOCK_open);
  wz_stream_opened--;  // the stream is gone all the same
  pthread_mutex_unlock(&THR_LOCK_open);
}

TEST_F(FileIO, StreamReadsAndWrites) {
  std::string path = dir_.file("st.ISD");
  FILE* stream = wz_fopen(path.c_str(), O_RDWR | O_CREAT, 0);  // "w+"
  ASSERT_NE(stream, nullptr);
  std::string first = wz_test::byte_pattern(1000, 5), second = wz_test::byte_pattern(100, 6);
  EXPECT_EQ(wz_fwrite(stream, bytes(first), first.size(), 0), 1000u);
  EXPECT_EQ(wz_fwrite(stream, bytes(second), second.size(), WZ_ALL_OR_ERROR), 0u);
  EXPECT_EQ(wz_ftell(stream, 0), 1100);
  EXPECT_EQ(wz_fseek(stream, -100, SEEK_END, 0), 1000);
  std::string buffer(100, '\0');
  EXPECT_EQ(wz_fread(stream, bytes(buffer), 100, 0), 100u);
  EXPECT_EQ(buffer, second);
  EXPECT_EQ(wz_fseek(stream, 0, SEEK_SET, 0), 0);
  buffer.assign(1000, '\0');
  EXPECT_EQ(wz_fread(stream, bytes(buffer), 1000, WZ_FAIL_SHORT_IO), 0u);
  EXPECT_EQ(buffer, first);
  EXPECT_EQ(wz_ftell(stream, 0), 1000);
  EXPECT_EQ(wz_fseek(stream, -5, SEEK_SET, 0), WZ_POS_ERROR);
  EXPECT_EQ(wz_fclose(stream, 0), 0);
  EXPECT_EQ(wz_test::read_file(path), first + second);
}

TEST_F(FileIO, StreamReadAndWriteErrors) {
  // Reading a write-only stream sets its error indicator: a failure even
  // without flags.
  std::string path = make_file("we.ISD", 10);
  FILE* stream = wz_fopen(path.c_str(), O_WRONLY, 0);
  ASSERT_NE(stream, nullptr);
  for (wz_flags flags : {0, WZ_REPORT}) {
    uchar buffer[10];
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_fread(stream, buffer, 10, flags), ERR);
    EXPECT_EQ(err.finish(), flags ? message("Error reading file '" + path + "' (Errcode: 9)") : "");
    EXPECT_EQ(wz_errno, EBADF);
  }
  EXPECT_EQ(wz_fclose(stream, 0), 0);

  // A write larger than the stream's buffer reaches the full device at once.
  stream = wz_fopen("/dev/full", O_WRONLY, 0);
  ASSERT_NE(stream, nullptr);
  std::string data = wz_test::byte_pattern(65536);
  for (wz_flags flags : {0, WZ_FAIL_SHORT_IO}) {
    wz_test::CaptureFd err(2);
    EXPECT_EQ(wz_fwrite(stream, bytes(data), data.size(), flags), ERR);
    EXPECT_EQ(err.finish(), flags ? message("Error writing file '/dev/full' (Errcode: 28)") : "");
    EXPECT_EQ(wz_errno, ENOSPC);
  }
  clearerr(stream);
  // Nothing is left in the buffer to fail the close... unless the device
  // took part of a chunk; the count is restored either way.
  if (wz_fclose(stream, 0) != 0) {
    pthread_mutex_lock(&THR_LOCK_open);
    wz_stream_opened--;
    pthread_mutex_unlock(&THR_LOCK_open);
  }
}

}  // namespace
