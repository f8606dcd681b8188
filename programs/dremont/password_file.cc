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

namespace {

// The largest multiple of 26 that a byte can stay below.
constexpr unsigned kUnbiasedLimit = 256 / 26 * 26;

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

password_file_step write_password_file(const char* name, const char* user, const char* password, int* error) {
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) || (S_ISREG(status.st_mode) && (fchmod(fd, 0600) || ftruncate(fd, 0)))) {
    *error = errno;
    if (fd >= 0) close(fd);
    return password_file_step::kOpen;
  }
  char digest[WZ_MD5_HEX_LENGTH + 1];
  wz_md5_hex(password, strlen(password), digest);
  std::string line = std::string(user) + ":" + digest + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t wrote = write(fd, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      *error = wrote < 0 ? errno : ENOSPC;
      close(fd);
      return password_file_step::kWrite;
    }
    done += static_cast<size_t>(wrote);
  }
  if (close(fd)) {
    *error = errno;
    return password_file_step::kClose;
  }
  return password_file_step::kDone;
}
