// Looking a name up one component at a time, through folders held open
// by descriptor, so that what a program writes through is the folder it
// looked at, not whatever a path leads to a moment later.
//
// The walk starts at a folder descriptor (or the current directory, or
// "/" for an absolute name) and opens each component relative to the one
// before it, without following it (O_PATH | O_NOFOLLOW); what it opened is
// what it then looks at, so nothing can be swapped between the look and
// the step.  A symbolic link met on the way is read through that same
// descriptor and its target walked from the link's own folder (from "/"
// when absolute); ".." goes up from the folder held, not from a path.
//
// Every symbolic link met is subject to one rule: it is followed only when
// someone who could reach its target anyway made it: its owner is the
// user running the program, or root, or the owner of what the link
// finally leads to (a file, or for a link on the way a folder).  So nobody
// can make a program that runs as another user (root above all) act in a
// folder or on a file they could not reach themselves by planting a link,
// on the way or at the end.  A link that leads nowhere may be followed only
// when it is the running user's or root's.
//
// The folder that holds the last component stays open (O_RDONLY |
// O_DIRECTORY; a folder that may be searched but not read is held by
// O_PATH, which serves for everything but a sync) in a cli_folder, which
// closes it when it goes.
//
// Built by: programs/cli/path_walk.cc.  Tested by:
// tests/cli/path_walk_test.cc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/wz_base.h"

// A folder held open by descriptor; closed when the holder goes.  Moves,
// never copies.
class cli_folder {
 public:
  cli_folder() = default;
  explicit cli_folder(int fd) : fd_(fd) {}
  ~cli_folder() { reset(); }
  cli_folder(cli_folder&& other) noexcept : fd_(other.release()) {}
  cli_folder& operator=(cli_folder&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  cli_folder(const cli_folder&) = delete;
  cli_folder& operator=(const cli_folder&) = delete;

  int fd() const { return fd_; }
  bool held() const { return fd_ >= 0; }
  // Closes what is held and holds fd instead.
  void reset(int fd = -1);
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// cli_walk_name: a link met (on the way, or at the end when it is
// followed) may not be followed.
inline constexpr int CLI_LINK_REFUSED = 1;

// Where a walk ended.
struct cli_walk {
  cli_folder folder;             // the folder that holds the last component
  char base[WZ_NAME_LEN];        // the last component's name in that folder
  char folder_path[WZ_NAME_LEN]; // the folder's real path, ending in "/"; empty when unknown
  bool exists;                   // something stands under base; st is its status
  struct stat st;                // (the link itself when a last link was not followed)
  bool link;                     // the last component named was a symbolic link
  char refused[WZ_NAME_LEN];     // after CLI_LINK_REFUSED: the link, as the walk spelled it
};

// Walks `name` from the folder open on `from` (AT_FDCWD: the current
// directory; an absolute name starts at "/").  follow_last: links at the
// end are followed too (else the last component is taken as it stands,
// link or not).  0; CLI_LINK_REFUSED (walk->refused names the link); -1
// with wz_errno set when the walk cannot go on (a missing or non-folder
// component on the way, more than 40 links, a last component "." or "..",
// a name too long): then nothing is held.  A missing last component is no
// failure: exists is false and the folder is held.
int cli_walk_name(int from, const char* name, bool follow_last, cli_walk* walk);

// Whether a symbolic link of this owner may be followed to what has the
// status `target` (null: nothing is there).
bool cli_may_follow(uid_t link_owner, const struct stat* target);
