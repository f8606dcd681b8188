// A table's files behind symbolic links (see programs/cli/table_files.h).
#include "programs/cli/table_files.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "programs/cli/table_names.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// The kernel's own limit of links followed in one lookup.
constexpr size_t kMaxLinks = 40;

struct link_seen {
  std::string name;
  uid_t owner;
};

// Whether a link of this owner may be followed to a target of `target`'s
// owner (target null when nothing is there).
bool may_follow(uid_t link_owner, const struct stat* target) {
  return link_owner == ::geteuid() || link_owner == 0 ||
         (target && link_owner == target->st_uid);
}

// The last link's target named from its folder's real path, so that the
// name does not depend on the current directory nor on the way there.
void name_target(char* to, const std::string& path) {
  const size_t dir_length = dirname_length(path.c_str());
  const std::string dir = dir_length ? path.substr(0, dir_length) : "./";
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) {
    strmake(to, path.c_str(), WZ_NAME_LEN - 1);
    return;
  }
  std::string whole = real;
  if (whole.back() != '/') whole += '/';
  whole += path.substr(dir_length);
  strmake(to, whole.c_str(), WZ_NAME_LEN - 1);
}

int failed(cli_table_file* file, int error) {
  strcpy(file->target, file->name);
  file->link = false;
  file->exists = false;
  wz_errno = error;
  return -1;
}

}  // namespace

int cli_resolve_file(const char* name, cli_table_file* file) {
  strmake(file->name, name, WZ_NAME_LEN - 1);
  file->refused[0] = '\0';
  file->link = false;
  file->exists = false;
  std::vector<link_seen> links;
  std::string current = name;
  struct stat st;
  for (;;) {
    if (::lstat(current.c_str(), &st)) {
      if (errno != ENOENT && errno != ENOTDIR) return failed(file, errno);
      break;  // nothing there: a missing file, or a dangling link
    }
    if (!S_ISLNK(st.st_mode)) {
      file->exists = true;
      break;
    }
    if (links.size() == kMaxLinks) return failed(file, ELOOP);
    links.push_back({current, st.st_uid});
    char target[WZ_NAME_LEN];
    const ssize_t length = ::readlink(current.c_str(), target, sizeof target);
    if (length < 0) return failed(file, errno);
    if (static_cast<size_t>(length) >= sizeof target) return failed(file, ENAMETOOLONG);
    target[length] = '\0';
    // A relative target is relative to the link's own folder.
    current = target[0] == '/' ? std::string(target)
                               : current.substr(0, dirname_length(current.c_str())) + target;
    if (current.size() >= WZ_NAME_LEN) return failed(file, ENAMETOOLONG);
  }
  if (file->exists) {
    file->dev = st.st_dev;
    file->ino = st.st_ino;
  }
  file->link = !links.empty();
  if (file->link)
    name_target(file->target, current);
  else
    strcpy(file->target, file->name);
  for (const link_seen& link : links) {
    if (!may_follow(link.owner, file->exists ? &st : nullptr)) {
      strmake(file->refused, link.name.c_str(), WZ_NAME_LEN - 1);
      return CLI_LINK_REFUSED;
    }
  }
  return 0;
}

int cli_table_files(const char* table, cli_table_file* index, cli_table_file* data) {
  char index_name[WZ_NAME_LEN], data_name[WZ_NAME_LEN];
  if (!cli_index_name(index_name, table) || !cli_data_name(data_name, table)) {
    strmake(index->name, table, WZ_NAME_LEN - 1);
    strmake(data->name, table, WZ_NAME_LEN - 1);
    index->refused[0] = data->refused[0] = '\0';
    failed(index, ENAMETOOLONG);
    failed(data, ENAMETOOLONG);
    return -1;
  }
  const int index_result = cli_resolve_file(index_name, index);
  const int data_result = cli_resolve_file(data_name, data);
  if (index_result == CLI_LINK_REFUSED || data_result == CLI_LINK_REFUSED)
    return CLI_LINK_REFUSED;
  return index_result || data_result ? -1 : 0;
}

bool cli_same_file(int fd, const cli_table_file& file) {
  struct stat st;
  return file.exists && ::fstat(fd, &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino;
}
