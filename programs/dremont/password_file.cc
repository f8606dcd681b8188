#include "programs/dremont/password_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "manager/wz_md5.h"
#include "programs/cli/file_swap.h"
#include "programs/cli/path_walk.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

// The largest multiple of 26 that a byte can stay below.
constexpr unsigned kUnbiasedLimit = 256 / 26 * 26;

// Random letters in a temporary name, and how many names are tried before
// the creation gives up (each taken name costs one more try).
constexpr size_t kTempLetters = 8;
constexpr int kTempTries = 16;

// Whether what stands under `base` in the folder may be replaced: nothing,
// or a regular file of the running user with one link.  A look that fails
// for another reason than a missing name is kOpen with *error set.
password_file_step check_name(const password_file_new& at, int* error) {
  struct stat status;
  if (fstatat(at.folder.fd(), at.base.c_str(), &status, AT_SYMLINK_NOFOLLOW)) {
    if (errno == ENOENT) return password_file_step::kDone;
    *error = errno;
    return password_file_step::kOpen;
  }
  if (!S_ISREG(status.st_mode)) return password_file_step::kNotRegular;
  if (status.st_uid != geteuid()) return password_file_step::kOtherOwner;
  if (status.st_nlink > 1) return password_file_step::kLinked;
  return password_file_step::kDone;
}

// Whether the temporary name still holds the file made.
bool holds(const password_file_new& created) {
  struct stat status;
  return fstatat(created.folder.fd(), created.temp_base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         wz_same_file(created.made, {true, status.st_dev, status.st_ino});
}

// Closes the new file (when still open) and removes its name when that
// still holds it; what someone put there instead stays.
void discard(password_file_new* created) {
  if (created->fd >= 0) wz_close(created->fd, 0);
  created->fd = -1;
  wz_remove_made_at(created->folder.fd(), created->temp_base.c_str(), created->made);
}

// The name's folder, held in *created, every link on the way judged; the
// name itself is taken as it stands.
password_file_step find_folder(const char* name, password_file_new* created, int* error) {
  cli_walk walk;
  const int walked = cli_walk_name(AT_FDCWD, name, false, &walk);
  if (walked == CLI_LINK_REFUSED) {
    created->refused = walk.refused;
    return password_file_step::kLinkRefused;
  }
  if (walked) {
    // A name that ends in a folder ("/", "d/", "d/.") is no regular file.
    if (wz_errno == EISDIR) return password_file_step::kNotRegular;
    *error = wz_errno;
    return password_file_step::kOpen;
  }
  created->folder = std::move(walk.folder);
  created->base = walk.base;
  created->shown = name;
  return password_file_step::kDone;
}

// Writes all of line to fd: 0, or the system's error number.
int write_all(int fd, const std::string& line) {
  for (size_t done = 0; done < line.size();) {
    ssize_t wrote = write(fd, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(wrote);
  }
  return 0;
}

}  // namespace

size_t password_letters(const unsigned char* bytes, size_t count, char* out, size_t want) {
  size_t made = 0;
  for (size_t i = 0; i < count && made < want; i++)
    if (bytes[i] < kUnbiasedLimit) out[made++] = static_cast<char>('a' + bytes[i] % 26);
  return made;
}

int get_pass(char* buffer, size_t length) {
  size_t made = 0;
  unsigned char bytes[64];
  while (made < length) {
    // A short read is only fewer bytes: draw until every letter is there.
    ssize_t got = getrandom(bytes, std::min(sizeof bytes, length - made), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    made += password_letters(bytes, static_cast<size_t>(got), buffer + made, length - made);
  }
  explicit_bzero(bytes, sizeof bytes);
  buffer[length] = 0;
  return 0;
}

password_file_step password_file_create(const char* name, password_file_new* created, int* error) {
  *error = 0;
  if (password_file_step step = find_folder(name, created, error); step != password_file_step::kDone) return step;
  if (password_file_step step = check_name(*created, error); step != password_file_step::kDone) return step;
  for (int tries = 0; tries < kTempTries; tries++) {
    char letters[kTempLetters + 1];
    if ((*error = get_pass(letters, kTempLetters))) return password_file_step::kOpen;
    const std::string suffix = std::string(".") + letters + ".tmp";
    std::string temp_base = created->base + suffix, temp_name = std::string(name) + suffix;
    // 0600 exactly, whatever the umask; a file made but not kept is gone.
    int fd = wz_create_new_at(created->folder.fd(), temp_base.c_str(), temp_name.c_str(), 0600, O_WRONLY, 0,
                              &created->made);
    if (fd < 0 && wz_errno == EEXIST) continue;
    if (fd < 0) break;
    created->fd = fd;
    created->temp_base = std::move(temp_base);
    created->temp_name = std::move(temp_name);
    return password_file_step::kDone;
  }
  *error = wz_errno;
  return password_file_step::kOpen;
}

password_file_step password_file_commit(password_file_new* created, const std::string& line, int* error) {
  *error = 0;
  if ((*error = write_all(created->fd, line)) || (fsync(created->fd) && (*error = errno))) {
    discard(created);
    return password_file_step::kWrite;
  }
  int fd = created->fd;
  created->fd = -1;
  if (wz_close(fd, 0)) {
    *error = wz_errno;
    discard(created);
    return password_file_step::kClose;
  }
  // The last look before the rename: the temporary name must still be the
  // file written above, and the name still one that may be replaced.
  if (!holds(*created)) return password_file_step::kTempChanged;
  if (password_file_step step = check_name(*created, error); step != password_file_step::kDone) {
    discard(created);
    return step;
  }
  const int folder = created->folder.fd();
  if (renameat(folder, created->temp_base.c_str(), folder, created->base.c_str())) {
    *error = errno;
    discard(created);
    return password_file_step::kRename;
  }
  // The new file is in place and on disk; a folder that cannot be forced
  // to disk only leaves the rename to the system's own write-back.
  cli_sync_folder({folder, created->base.c_str(), created->shown.c_str()}, 0);
  return password_file_step::kDone;
}

password_file_step write_password_file(const char* name, const char* user, const char* password, int* error,
                                       std::string* refused) {
  char digest[WZ_MD5_HEX_LENGTH + 1];
  wz_md5_hex(password, strlen(password), digest);
  password_file_new created;
  password_file_step step = password_file_create(name, &created, error);
  if (step == password_file_step::kDone)
    step = password_file_commit(&created, std::string(user) + ":" + digest + "\n", error);
  *refused = created.refused;
  return step;
}
