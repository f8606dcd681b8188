// A name walked one component at a time through held folders (see
// programs/cli/path_walk.h).
#include "programs/cli/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

namespace {

// The kernel's own limit of links followed in one lookup.
constexpr size_t kMaxLinks = 40;

// A step: the component itself, never followed; what it is is read from
// the descriptor.
constexpr int kStep = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A link met on the way, waiting until the walk reaches what it leads to.
struct pending_link {
  size_t rest;        // components queued after the link when it was met
  uid_t owner;
  std::string shown;  // the link as the walk spelled it
};

class walker {
 public:
  walker(cli_walk* walk, bool follow_last) : walk_(walk), follow_last_(follow_last) {}

  int run(int from, const char* name);

 private:
  int fail(int error) {
    walk_->folder.reset();
    here_.reset();
    wz_errno = error;
    return -1;
  }
  // Queues the components of `path` before those still queued; a path
  // ending in "/" names a folder, and ends in ".".
  void queue_front(const char* path);
  // Every link whose target is what the walk has just reached (status
  // `st`, null for nothing) is judged.  False when one may not be followed.
  bool settle(const struct stat* st);
  bool settle_here();
  int step(const std::string& part, bool last);
  int follow(int fd, const struct stat& st, bool last);
  int finish();

  cli_walk* walk_;
  bool follow_last_;
  cli_folder here_;  // the folder reached (O_PATH)
  std::string text_; // the folder as the walk spelled it, ending in "/" (or empty)
  std::deque<std::string> parts_;
  std::vector<pending_link> pending_;
  size_t links_ = 0;
};

void walker::queue_front(const char* path) {
  std::vector<std::string> parts;
  for (const char* at = path; *at;) {
    const char* end = strchrnul(at, '/');
    if (end > at) parts.emplace_back(at, static_cast<size_t>(end - at));
    at = *end ? end + 1 : end;
  }
  const size_t length = strlen(path);
  if (length && path[length - 1] == '/') parts.emplace_back(".");
  parts_.insert(parts_.begin(), parts.begin(), parts.end());
}

bool walker::settle(const struct stat* st) {
  while (!pending_.empty() && pending_.back().rest == parts_.size()) {
    if (!cli_may_follow(pending_.back().owner, st)) {
      strmake(walk_->refused, pending_.back().shown.c_str(), WZ_NAME_LEN - 1);
      return false;
    }
    pending_.pop_back();
  }
  return true;
}

bool walker::settle_here() {
  if (pending_.empty() || pending_.back().rest != parts_.size()) return true;
  struct stat st;
  if (::fstat(here_.fd(), &st)) return settle(nullptr);
  return settle(&st);
}

int walker::follow(int fd, const struct stat& st, bool last) {
  if (++links_ > kMaxLinks) return fail(ELOOP);
  char target[WZ_NAME_LEN];
  // Read through the descriptor of the link the step opened: the target is
  // that link's, whatever stands under its name by now.
  const int read = wz_readlinkat(fd, target, "", 0);
  if (read) return fail(read < 0 ? wz_errno : EINVAL);
  if (!target[0]) return fail(ENOENT);
  if (last) walk_->link = true;
  pending_.push_back({parts_.size(), st.st_uid, text_ + walk_->base});
  if (target[0] == '/') {
    here_.reset();  // one descriptor fewer held at once
    here_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here_.held()) return fail(errno);
    text_ = "/";
  }
  // A target always queues a component ("/" and "." queue "."), at whose
  // step the link is judged.
  queue_front(target);
  return 0;
}

int walker::step(const std::string& part, bool last) {
  if (part == "." || part == "..") {
    if (last) return fail(EISDIR);
    if (part == "..") {
      here_.reset(::openat(here_.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!here_.held()) return fail(errno);
      text_ += "../";
    }
    return settle_here() ? 0 : CLI_LINK_REFUSED;
  }
  if (part.size() >= WZ_NAME_LEN) return fail(ENAMETOOLONG);
  strcpy(walk_->base, part.c_str());
  cli_folder opened(::openat(here_.fd(), part.c_str(), kStep));
  struct stat st;
  if (!opened.held()) {
    if (errno != ENOENT || !last) return fail(errno);
    walk_->exists = false;
    return settle(nullptr) ? 0 : CLI_LINK_REFUSED;
  }
  if (::fstat(opened.fd(), &st)) return fail(errno);
  if (S_ISLNK(st.st_mode) && (!last || follow_last_)) return follow(opened.fd(), st, last);
  if (last) {
    if (S_ISLNK(st.st_mode)) walk_->link = true;
    walk_->exists = true;
    walk_->st = st;
    return settle(&st) ? 0 : CLI_LINK_REFUSED;
  }
  if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
  here_ = std::move(opened);
  text_ += part + "/";
  return settle(&st) ? 0 : CLI_LINK_REFUSED;
}

int walker::finish() {
  // The folder of the last component, opened once: relative to the one the
  // walk holds, so no path is looked up again.
  int fd = ::openat(here_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  walk_->folder.reset(fd >= 0 ? fd : here_.release());
  char proc[64], real[WZ_NAME_LEN];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", walk_->folder.fd());
  if (wz_readlink(real, proc, 0) == 0 && real[0] == '/') {
    const size_t length = strlen(real);
    if (length + 1 < WZ_NAME_LEN) {
      strcpy(walk_->folder_path, real);
      if (real[length - 1] != '/') strcat(walk_->folder_path, "/");
    }
  }
  return 0;
}

int walker::run(int from, const char* name) {
  if (!*name) return fail(ENOENT);
  if (name[0] == '/') {
    here_.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    text_ = "/";
  } else {
    here_.reset(::openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!here_.held()) return fail(errno);
  queue_front(name);
  while (!parts_.empty()) {
    const std::string part = std::move(parts_.front());
    parts_.pop_front();
    if (int result = step(part, parts_.empty())) {
      if (result == CLI_LINK_REFUSED) {
        here_.reset();
        walk_->folder.reset();
      }
      return result;
    }
  }
  return finish();
}

}  // namespace

void cli_folder::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool cli_may_follow(uid_t link_owner, const struct stat* target) {
  return link_owner == ::geteuid() || link_owner == 0 || (target && link_owner == target->st_uid);
}

int cli_walk_name(int from, const char* name, bool follow_last, cli_walk* walk) {
  walk->folder.reset();
  walk->base[0] = walk->folder_path[0] = walk->refused[0] = '\0';
  walk->exists = walk->link = false;
  walk->st = {};
  walker walker(walk, follow_last);
  return walker.run(from, name);
}
