// Helpers shared by the tests: a private temporary directory, capture of a
// file descriptor's output, a log of the runtime's reported messages,
// seeded random bytes and a byte pattern, running an oracle command, and
// the record locks the kernel says this process holds; hexadecimal and
// little-endian byte strings and patches.
//
// Built by: tests/support/test_support.cc.  Used by every test program.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace wz_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.  Tests write nowhere else.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Redirects a descriptor (stdout or stderr) into a temporary file until
// finish() or destruction; finish() restores it and returns what was
// written.  stdio buffers are flushed on both transitions.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
};

// One message handed to the runtime's error_handler_hook.
struct ReportedMessage {
  int number;
  std::string text;
  int flags;
  bool operator==(const ReportedMessage&) const = default;
};

// Records every reported message while it lives: installs its hook as
// error_handler_hook and puts the previous hook back when destroyed.  The
// hook returns hook_result, which the reporting call hands back.  One log
// at a time.
class MessageLog {
 public:
  explicit MessageLog(int hook_result = 0);
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  const std::vector<ReportedMessage>& messages() const { return messages_; }
  void clear() { messages_.clear(); }

  // The hook a log installs.
  static int record(int number, const char* text, int flags);

 private:
  std::vector<ReportedMessage> messages_;
  int hook_result_;
  int (*saved_)(int, const char*, int);
};

// n bytes drawn from std::mt19937 seeded with `seed`: the same bytes on
// every run.  Bytes is std::string or a vector of a byte type.
template <typename Bytes = std::string>
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes bytes(n, 0);
  for (auto& b : bytes) b = static_cast<typename Bytes::value_type>(gen());
  return bytes;
}

// n bytes of a pattern that depends on the position: byte i is
// (seed + 7 i) mod 251.  The period is prime, so a piece of a power-of-two
// size that lands in the wrong place never matches what belongs there.
std::string byte_pattern(size_t n, unsigned seed = 0);

// "c3a9" for the bytes C3 A9 ("C3A9" with upper_case), and back (either
// case; spaces between digits are skipped, so that byte groups can be
// written apart).
std::string hex(const std::string& bytes, bool upper_case = false);
std::string unhex(const std::string& digits);

// The low `width` bytes of v, least significant first (a negative value
// converted to uint64_t gives its two's complement bytes).
std::string le_bytes(uint64_t v, size_t width);

// Little-endian patches of a file image, at a byte offset.
inline void put_le(std::string* image, size_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; i++, value >>= 8)
    (*image)[offset + i] = static_cast<char>(value & 0xFF);
}

inline uint64_t get_le(const std::string& image, size_t offset, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(image[offset + i]);
  return v;
}

// Whether the program runs under the address sanitizer, whose options can
// limit a child process's allocations (max_allocation_size_mb).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Runs a shell command and returns its standard output; the exit status is
// stored in *status when given.
std::string run_command(const std::string& command, int* status = nullptr);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file (created or truncated).
void write_file(const std::string& path, const std::string& data);
// The status of what stands under a name, a symbolic link not followed;
// zero-filled when nothing does.
struct stat lstat_of(const std::string& path);
// Whether anything stands under a name (a dangling link too).
bool path_exists(const std::string& path);
// What a run must not change of a file: its owner, group, mode,
// modification time and bytes (of a symbolic link, the link itself and
// the bytes it leads to).
struct FileState {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const std::string& path);

// The repository root (from WZ_TEST_SOURCE_DIR, set by CTest).
std::string source_dir();

// Another user's side of a test: the user (and group) "nobody", which owns
// nothing of the test's.  Only a process running as root can act as it.
inline constexpr unsigned kOtherUser = 65534;
// "" when this process can act as kOtherUser; else why not (for a skip).
std::string other_user_unavailable();
// Runs fn in a child process that has become kOtherUser (user, group, no
// supplementary groups) and returns fn's result (0 to 254), or -1 when the
// child could not be made, could not change user, or did not exit.
int run_as_other_user(const std::function<int()>& fn);

// The two ways a table's files may lead elsewhere, for tests of programs
// that follow or replace links: both into <folder>/A ("A"), or the index
// file into <folder>/A and the data file into <folder>/B ("AB").  Makes A
// and B (0755); each layout names the links' targets, "x.ISM" and "x.ISD".
// Empty when a folder could not be made.
struct LinkLayout {
  const char* name;
  std::string index, data;
};
std::vector<LinkLayout> link_layouts(const std::string& folder);

// A file only its owner (root, in the tests that use it) may read, in a
// folder of its own that others may enter: what a planted link must not
// hand to anyone.  Writes <folder>/secret; returns its name, empty on failure.
std::string make_victim(const std::string& folder);

// The process's umask set to `mask` for the guard's life.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// This process's POSIX record locks on the file with inode `inode`, as the
// kernel lists them in /proc/locks: one "TYPE start end\n" line each, TYPE
// READ or WRITE, end EOF for a lock that reaches to the end of the file and
// beyond.  Empty when the process holds none.  The listing is read several
// times, so that locks other processes take meanwhile cannot hide ours or
// repeat them; the process's own locks must not change during the call.
std::string held_locks(uint64_t inode);

}  // namespace wz_test
