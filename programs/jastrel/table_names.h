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
// as it always did.  The names are checked before the open, by name: the
// folder is the user's, and another user who may rename within it could
// swap a link in between.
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
