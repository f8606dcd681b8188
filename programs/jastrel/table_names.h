// Internal to programs/jastrel: the names of the tables a log opens.
//
// A logged name is the index file's name as the logging process formed it
// (absolute, with its extension).  What jastrel shows and matches against
// the table list is the name composed from it: the options' prefix_remove
// leading components dropped, under their filepath when given, its
// extension cut.
//
// A replay opens tables only under its folder (filepath, else the working
// directory), as archivers treat member names, so that a log cannot steer
// writes elsewhere:
//   * leading "/" of the kept part are dropped, with one notice per run
//     (a log's absolute names are replayed in place by running from /);
//   * a kept part with a ".." component is refused;
//   * a table whose index or data file, as the engine's open forms its
//     name ("~" expanded, links followed), exists outside the folder's real
//     path is refused (a link, or a "~", leading out).
// A refused table is reported and not opened; the run then ends with
// status 1.  A table that does not exist is left to the open, which fails
// as it always did.
//
// Those checks go by name, and the engine then opens the names again: in
// a folder someone else may write, a name can be made to lead elsewhere in
// between.  So every open of a table, the first and each re-open
// (open_replay_table), also
//   * resolves the index and data file as the engine names them, every
//     symbolic link met on the way or at the end judged by the frame's
//     rule (programs/cli/path_walk.h: its owner is the user running, root,
//     or the owner of what it leads to); a link that fails is refused;
//   * checks again, by name, that both stay under the folder;
//   * after the engine's open, compares the files it opened with those
//     resolved (device and inode) and the real location of each opened
//     file (/proc/self/fd of the engine's descriptor) with the folder's
//     real path.
// A table that fails a check after the open is closed at once: before the
// replay's lock is taken or any entry applied, so that nothing of it (its
// state counters included) is written; it counts as refused.
//
// Built by: programs/jastrel/table_names.cc.  Tested by:
// tests/jastrel/print_test.cc, tests/jastrel/names_test.cc.
#pragma once

#include <string>

#include "programs/jastrel/jastrel.h"

// The composed name of a logged name (backslashes already turned into
// slashes).
std::string table_name(const jastrel_options& options, const char* log_name);

// One run's view of its folder.
struct table_folder {
  bool noticed = false;   // the notice on leading "/" was printed
  bool resolved = false;  // real was looked up
  std::string real;       // the folder's real path; empty when unknown
};

// The name a replay opens the logged table by, in *name; false when the
// table is refused (after its message on the run's standard error).
bool replay_table_name(const jastrel_state* state, table_folder* folder, const char* log_name,
                       std::string* name);

// How a replay's open of a table ended.
enum class replay_open {
  kOpened,
  kFailed,   // the table could not be opened or its files not looked at (wz_errno)
  kRefused,  // refused after its message on the run's standard error; nothing written
};

// Opens the table `name` (as replay_table_name gave it for log_name)
// read-write for the replay, waiting while it is locked, with the checks
// above; *handle is the table when kOpened.
replay_open open_replay_table(const jastrel_state* state, table_folder* folder,
                              const char* log_name, const char* name, isam_info** handle);
