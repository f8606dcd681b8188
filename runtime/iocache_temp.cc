// Cached temporary files and the temporary-file maker.
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

uint32_t wz_tmp_file_created = 0;

namespace {

constexpr size_t kMaxPrefix = 23;
constexpr char kUnique[] = "XXXXXX";

}  // namespace

int create_temp_file(char* to, const char* dir, const char* prefix, int /*mode*/,
                     wz_flags flags) {
  char prefix_buff[kMaxPrefix + sizeof(kUnique)];
  strmov(strmake(prefix_buff, prefix ? prefix : "tmp.", kMaxPrefix), kUnique);
  if (!dir && !(dir = getenv("TMPDIR"))) dir = "/var/tmp/";
  if (strlen(dir) + strlen(prefix_buff) > WZ_NAME_LEN - 2) {
    errno = ENAMETOOLONG;
    wz_errno = WZ_ENAMETOOLONG;
    return -1;
  }
  strmov(convert_dirname(to, dir, nullptr), prefix_buff);
  // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can
  // have it open or have replaced it by a link.
  int org_file = mkstemp(to);
  int file = wz_register_filename(org_file, to, FILE_BY_MKSTEMP, WZE_CANT_CREATE, flags);
  if (org_file >= 0 && file < 0) {
    int saved = wz_errno;
    wz_delete(to, WZ_REPORT | WZ_MSG_NO_INPUT);
    wz_errno = saved;
  }
  if (file >= 0) {
    wz_mutex_guard lock(&THR_LOCK_open);
    wz_tmp_file_created++;
  }
  return file;
}

int open_cached_file(io_cache* info, const char* dir, const char* prefix, size_t cachesize,
                     wz_flags flags) {
  char* dir_copy = nullptr;
  char* prefix_copy = nullptr;
  if ((dir && !(dir_copy = wz_strdup(dir, flags & WZ_REPORT))) ||
      (prefix && !(prefix_copy = wz_strdup(prefix, flags & WZ_REPORT))) ||
      init_io_cache(info, -1, cachesize, IO_WRITE, 0, false, flags | WZ_ALL_OR_ERROR)) {
    wz_no_flags_free(dir_copy);
    wz_no_flags_free(prefix_copy);
    return 1;
  }
  info->temp_name = nullptr;
  info->temp_dir = dir_copy;
  info->temp_prefix = prefix_copy;
  return 0;
}

int real_open_cached_file(io_cache* info) {
  char name_buff[WZ_NAME_LEN];
  if ((info->fd = create_temp_file(name_buff, info->temp_dir, info->temp_prefix, O_RDWR,
                                   WZ_REPORT)) >= 0) {
    // Gone from the directory at once: the file lives as long as the
    // descriptor.
    wz_delete(name_buff, WZ_REPORT | WZ_MSG_NO_INPUT);
    return 0;
  }
  return 1;
}

void close_cached_file(io_cache* info) {
  if (!info->buffer) return;
  int fd = info->fd;
  info->fd = -1;  // so that ending the cache writes nothing into the file
  end_io_cache(info);
  if (fd >= 0) wz_close(fd, 0);
  wz_no_flags_free(info->temp_dir);
  wz_no_flags_free(info->temp_prefix);
  info->temp_dir = info->temp_prefix = nullptr;
}
