/*
 * Gives tests temporary control of process-wide things (the message hook, a descriptor, a
 * directory, the user id) and small tools for bytes, files, commands and locks. The classes take
 * hold in their constructor and give back in their destructor, so scope decides how long a change
 * lasts. Stdio buffers are flushed before a descriptor is switched or a child started, because
 * buffered text would otherwise come out in the wrong place or twice.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "runtime/wz_error.h"

namespace wz_test {

namespace {
// The hook is a plain function pointer with no room for an object, so record() finds the live log
// through this pointer.
MessageLog* active_log = nullptr;
}  // namespace

// The previous hook is read in the initializer list, before the body replaces it.
MessageLog::MessageLog(int hook_result) : hook_result_(hook_result), saved_(error_handler_hook) {
  active_log = this;
  error_handler_hook = record;
}

MessageLog::~MessageLog() {
  error_handler_hook = saved_;
  active_log = nullptr;
}

// The text is copied into the entry's string, so it stays valid after the reporting call's buffer
// is gone.
int MessageLog::record(int number, const char* text, int flags) {
  if (!active_log) return 0;
  active_log->messages_.push_back({number, text, flags});
  return active_log->hook_result_;
}

// With seed 0, byte 35 is 245 and byte 36 is 252 mod 251 = 1.
std::string byte_pattern(size_t n, unsigned seed) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((seed + i * 7) % 251);
  return data;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wztest.XXXXXX";
  std::string buf = pattern;
  // mkdtemp writes the final name over the X's, so it needs a writable buffer.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable even if a test took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, and so does the permission change: without the second test a
    // link would alter a directory outside the tree. The iterator enters a directory on the next
    // increment, after its permissions have been added.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  fflush(stdout);
  fflush(stderr);
  char name[] = "/tmp/wzcapture.XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  // The file lives on through its open descriptor and vanishes when that is closed, even if the
  // test crashes.
  unlink(name);
  saved_ = dup(fd_);
  dup2(file_, fd_);
}

CaptureFd::~CaptureFd() {
  if (!done_) finish();
}

// A second call returns an empty string. The flush must come while fd_ still leads to the file;
// after the dup2 the last buffered output would go to the original destination and be missing from
// the result.
std::string CaptureFd::finish() {
  if (done_) return {};
  done_ = true;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  std::string out;
  char buf[4096];
  // file_ and the redirected descriptor share one offset, which stands after the last byte
  // written.
  lseek(file_, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(file_);
  return out;
}

std::string hex(const std::string& bytes, bool upper_case) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 80 up give an index of 0 to 15 and not a negative one.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Spaces are removed before pairing, so they may stand anywhere. A single digit left at the end
// gives no byte, and a pair that does not start with a hexadecimal digit makes stoi throw.
std::string unhex(const std::string& digits) {
  std::string packed;
  for (char c : digits)
    if (c != ' ') packed += c;
  std::string out;
  for (size_t i = 0; i + 1 < packed.size(); i += 2)
    out += static_cast<char>(std::stoi(packed.substr(i, 2), nullptr, 16));
  return out;
}

std::string le_bytes(uint64_t v, size_t width) {
  std::string out(width, '\0');
  // Shifting a 64-bit value by 64 or more is undefined, so bytes past the eighth are set to zero:
  // 0x1234 in width 4 gives 34 12 00 00.
  for (size_t i = 0; i < width; i++) out[i] = static_cast<char>(i < 8 ? v >> (8 * i) : 0);
  return out;
}

// Standard error is not captured unless the command redirects it. The status is -1 when the
// command could not be started or was ended by a signal.
std::string run_command(const std::string& command, int* status) {
  fflush(stdout);
  fflush(stderr);
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  // A failed call promises nothing about the structure's contents, so it is zeroed again.
  if (::lstat(path.c_str(), &st)) st = {};
  return st;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string source_dir() {
  const char* dir = getenv("WZ_TEST_SOURCE_DIR");
  return dir ? dir : ".";
}

namespace {

// One pass over /proc/locks: our lines for the inode, in the kernel's order.
std::vector<std::string> held_locks_once(uint64_t inode) {
  std::ifstream in("/proc/locks");
  std::string line;
  std::vector<std::string> found;
  const std::string pid = std::to_string(getpid());
  // The device field reads major:minor:inode. The leading colon makes the whole inode number
  // match: 678 does not match a field ending in ":5678".
  const std::string inode_suffix = ":" + std::to_string(inode);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, type, owner, device, start, end;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiting request
    fields >> advisory >> type >> owner >> device >> start >> end;
    // Locks of other kinds, such as those of flock, are left out even when this process holds
    // them.
    if (kind != "POSIX" || owner != pid) continue;
    if (device.size() < inode_suffix.size() ||
        device.compare(device.size() - inode_suffix.size(), inode_suffix.size(), inode_suffix) != 0)
      continue;
    found.push_back(type + " " + start + " " + end + "\n");
  }
  return found;
}

}  // namespace

// The kernel writes /proc/locks a page per read, each from a position in
// its list of every process's locks; locks that others take or release
// between two reads shift that list, so that a line of ours may come twice
// or not at all.  Our locks do not change while we read, and two of them on
// one file never cover the same bytes: the lines of several passes, each
// taken once, are the locks we hold.
std::string held_locks(uint64_t inode) {
  std::vector<std::string> lines;
  for (int pass = 0; pass < 20; pass++)
    for (const std::string& line : held_locks_once(inode))
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  std::string found;
  for (const std::string& line : lines) found += line;
  return found;
}

FileState file_state(const std::string& path) {
  const struct stat st = lstat_of(path);
  return {st.st_uid, st.st_gid, st.st_mode,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          read_file(path)};
}

std::string make_victim(const std::string& folder) {
  const std::string victim = folder + "/secret";
  write_file(victim, "root's own bytes, nobody else's");
  // The modes are set by chmod, so the umask has no say in them. The folder must already exist.
  if (chmod(victim.c_str(), 0600) != 0 || chmod(folder.c_str(), 0755) != 0) return "";
  return victim;
}

// Only the folders are made, not the targets. A second call for the same folder returns an empty
// list, because mkdir fails on what exists.
std::vector<LinkLayout> link_layouts(const std::string& folder) {
  const std::string a = folder + "/A", b = folder + "/B";
  if (mkdir(a.c_str(), 0755) != 0 || mkdir(b.c_str(), 0755) != 0) return {};
  return {{"A", a + "/x.ISM", a + "/x.ISD"}, {"AB", a + "/x.ISM", b + "/x.ISD"}};
}

// Being root is not enough: a trial run of "true" shows whether setpriv is present and permitted
// to switch.
std::string other_user_unavailable() {
  if (geteuid() != 0) return "acting as another user needs root, and this runs as uid " +
                             std::to_string(geteuid());
  int status = -1;
  run_command("setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" +
                  std::to_string(kOtherUser) + " --clear-groups true 2>&1",
              &status);
  if (status != 0) return "setpriv cannot run a program as uid " + std::to_string(kOtherUser);
  return "";
}

int run_as_other_user(const std::function<int()>& fn) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const gid_t group = kOtherUser;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (setgroups(1, &group) || setgid(kOtherUser) || setuid(kOtherUser)) _exit(255);
    // _exit skips the exit handlers and stdio flushing inherited from the parent, so fn must flush
    // any stdio output it wants kept.
    _exit(fn() & 0xFF);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  // 255 is kept for a failed change of user, so an fn that returns 255 or -1 is also reported as
  // -1.
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

}  // namespace wz_test
