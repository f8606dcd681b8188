// Delete, rename, file replacement, status copy, length change, status
// and temporary names.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

constexpr wz_flags kReport = WZ_FATAL | WZ_REPORT;
constexpr size_t kFillChunk = 4096;

// The backup name of wz_redel: the extension of name replaced by
// "-yymmddhhmmss.BAK" (local time now).  False when the result would not
// fit in a name buffer.
bool backup_name(char* to, const char* name) {
  char ext[32] = "-";
  get_date(ext + 1, GETDATE_SHORT_DATE | GETDATE_HHMMSS, 0);
  strcat(ext, ".BAK");
  return fn_format(to, name, "", ext, FNF_REPLACE_EXT | FNF_SAFE) != nullptr;
}

bool is_directory(const char* name) {
  struct stat st;
  return name && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// Letters and digits drawn for temporary names.
constexpr char kNameLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kNameTries = 62 * 62 * 62;

uint64_t random_bits() {
  uint64_t value;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // No entropy yet (early boot): the clock and the process id still make
  // names that differ between calls; existence is checked anyway.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  static thread_local uint64_t counter = 0;
  value = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
          (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ULL);
  return value;
}

// The status of the source of a status copy, read by `read_status`
// (stat of the name, or fstat of a descriptor): 0; 1 when it is not a
// regular file; -1 when it cannot be read (reported under `shown` with
// WZ_FATAL or WZ_REPORT).  With WZ_LINK_WARNING a source with several
// links is reported.
template <typename Read>
int source_status(Read read_status, const char* shown, wz_flags flags, struct stat* st) {
  if (read_status(st)) {
    wz_errno = errno;
    if (flags & kReport) wz_error(WZE_STAT, WZ_MSG_BELL_WAIT, shown, wz_errno);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) return 1;
  if (st->st_nlink > 1 && (flags & WZ_LINK_WARNING))
    wz_error(WZE_LINK_WARNING, WZ_MSG_BELL_WAIT, shown, static_cast<int>(st->st_nlink));
  return 0;
}

int status_by_name(const char* from, wz_flags flags, struct stat* st) {
  return source_status([from](struct stat* to) { return ::stat(from, to); }, from, flags, st);
}

// Gives the file open on fd the owner, group and permission bits of `st`,
// and with WZ_COPY_TIME its access and modification times.  Owner first: a
// change of owner clears the set-id bits the mode restores.  An owner that
// is already right is not given again (a user may not "give" a file its
// own owner when the group is not one of theirs).  Strict: stops at the
// first failure, returning -1 with wz_errno set, so that a file whose
// owner could not be given keeps its mode and times; otherwise every
// change is tried and failures are ignored (0).
int give_status(int fd, const struct stat& st, wz_flags flags, bool strict) {
  struct stat now;
  bool failed = ::fstat(fd, &now) != 0;
  if (!failed && (now.st_uid != st.st_uid || now.st_gid != st.st_gid))
    failed = ::fchown(fd, st.st_uid, st.st_gid) != 0;
  if (!(failed && strict)) failed = ::fchmod(fd, st.st_mode & 07777) != 0 || failed;
  if (!(failed && strict) && (flags & WZ_COPY_TIME)) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    failed = ::futimens(fd, times) != 0 || failed;
  }
  if (!failed || !strict) return 0;
  wz_errno = errno;
  return -1;
}

}  // namespace

int wz_delete(const char* name, wz_flags flags) {
  int result = ::unlink(name);
  if (result) {
    wz_errno = errno;
    if (flags & kReport)
      wz_error(WZE_DELETE, WZ_MSG_BELL_WAIT | (flags & WZ_MSG_NO_INPUT), name, wz_errno);
  }
  return result;
}

int wz_rename(const char* old_name, const char* new_name, wz_flags flags) {
  if (::rename(old_name, new_name) == 0) return 0;
  wz_errno = errno;
  if (flags & kReport) wz_error(WZE_RENAME, WZ_MSG_BELL_WAIT, old_name, new_name, wz_errno);
  return -1;
}

int wz_redel(const char* old_name, const char* new_name, wz_flags flags) {
  if (wz_copystat(old_name, new_name, flags) < 0) return 1;
  char backup[WZ_NAME_LEN] = "";
  bool backed_up = false;
  if (flags & WZ_MAKE_BACKUP) {
    // A link, not a rename: the old file stays under its name until the new
    // one replaces it, and an existing backup is never overwritten.
    if (!backup_name(backup, old_name)) {
      wz_errno = ENAMETOOLONG;
    } else if (::link(old_name, backup) == 0) {
      backed_up = true;
    } else {
      wz_errno = errno;
    }
    if (!backed_up) {
      if (flags & kReport) wz_error(WZE_RENAME, WZ_MSG_BELL_WAIT, old_name, backup, wz_errno);
      return 1;
    }
  }
  if (wz_rename(new_name, old_name, flags) == 0) return 0;
  if (backed_up) {
    int saved = wz_errno;
    ::unlink(backup);  // the old file is still in place: drop the extra name
    wz_errno = saved;
  }
  return 1;
}

int wz_fcopystat(int from_fd, const char* shown, int to_fd, wz_flags flags) {
  struct stat st;
  const auto read_status = [from_fd](struct stat* to) { return ::fstat(from_fd, to); };
  if (int result = source_status(read_status, shown, flags, &st)) return result;
  // A table file needs no set-id or sticky bit, and a new file that a
  // privileged run hands to another owner must never carry one.
  st.st_mode &= ~static_cast<mode_t>(07000);
  return give_status(to_fd, st, flags, true) ? -2 : 0;
}

int wz_copystat(const char* from, const char* to, wz_flags flags) {
  struct stat st;
  if (int result = status_by_name(from, flags, &st)) return result;
  // Through a descriptor of what stands under `to` itself, never through a
  // link planted there, and only when it is a regular file.  A file this
  // process cannot open stays as it is: the changes may fail anyway.
  struct stat named;
  if (::lstat(to, &named) || !S_ISREG(named.st_mode)) return 0;
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(to, O_RDONLY | kOpen);
  if (fd < 0 && errno == EACCES) fd = ::open(to, O_WRONLY | kOpen);
  if (fd < 0) return 0;
  struct stat opened;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) give_status(fd, st, flags, false);
  ::close(fd);
  return 0;
}

int wz_chsize(int fd, wz_off_t length, int fill, wz_flags flags) {
  if (length < 0) {
    wz_errno = EINVAL;
  } else {
    wz_off_t size = wz_seek(fd, 0, SEEK_END, WZ_FATAL | WZ_REPORT);
    if (size == WZ_POS_ERROR) {
      // wz_errno is set by the seek.
    } else if (size > length) {
      if (::ftruncate(fd, length) == 0) return 0;
      wz_errno = errno;
    } else {
      uchar buff[kFillChunk];
      memset(buff, fill, sizeof buff);
      uint64_t missing = static_cast<uint64_t>(length - size);
      bool failed = false;
      while (!failed && missing > kFillChunk) {
        failed = wz_write(fd, buff, kFillChunk, WZ_ALL_OR_ERROR) == WZ_IO_ERROR;
        missing -= kFillChunk;
      }
      if (!failed && wz_write(fd, buff, static_cast<size_t>(missing), WZ_ALL_OR_ERROR) == 0) return 0;
    }
  }
  if (flags & WZ_REPORT) wz_error(WZE_CHSIZE, WZ_MSG_BELL_WAIT, wz_errno);
  return 1;
}

struct stat* wz_stat(const char* name, struct stat* record, wz_flags flags) {
  struct stat* allocated = nullptr;
  if (!record) record = allocated = static_cast<struct stat*>(wz_malloc(sizeof(struct stat), flags));
  if (record) {
    if (::stat(name, record) == 0) return record;
    wz_errno = errno;
    wz_no_flags_free(allocated);
  }
  if (flags & kReport) wz_error(WZE_STAT, WZ_MSG_BELL_WAIT, name, wz_errno);
  return nullptr;
}

int wz_fstat(int fd, struct stat* record, wz_flags) { return ::fstat(fd, record); }

char* wz_tempnam(const char* dir, const char* prefix, wz_flags) {
  // The directory asked for wins over TMPDIR; only without one is the
  // environment read.
  const char* chosen = nullptr;
  if (dir) {
    if (!*dir) dir = ".";
    if (is_directory(dir)) chosen = dir;
  } else {
    const char* env = getenv("TMPDIR");
    if (env && *env && is_directory(env)) chosen = env;
  }
  if (!chosen) chosen = is_directory(P_tmpdir) ? P_tmpdir : is_directory("/tmp") ? "/tmp" : nullptr;
  if (!chosen) {
    wz_errno = ENOENT;
    return nullptr;
  }
  std::string name(chosen);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name != "/") name += '/';
  const char* start = prefix && *prefix ? prefix : "file";
  name.append(start, strnlen(start, 5));
  const size_t letters = name.size();
  name.append(6, 'X');
  for (unsigned tries = 0; tries < kNameTries; tries++) {
    uint64_t bits = random_bits();
    for (size_t i = 0; i < 6; i++, bits /= 62) name[letters + i] = kNameLetters[bits % 62];
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      wz_errno = errno;
      return nullptr;
    }
    char* result = static_cast<char*>(malloc(name.size() + 1));
    if (!result) {
      wz_errno = ENOMEM;
      return nullptr;
    }
    memcpy(result, name.c_str(), name.size() + 1);
    return result;
  }
  wz_errno = EEXIST;
  return nullptr;
}
