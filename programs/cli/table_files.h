// How the programs find a table's two files ("T.ISM", "T.ISD") behind
// symbolic links, and which links they follow at all.
//
// A table's files may be symbolic links, into one folder or two.  Both
// names are resolved the same way, so that a program works either on both
// links' targets, each in its own folder (the links stay links), or on
// both names themselves (a link is replaced by a new file, its target left
// alone); never on one of each.
//
// A link is followed only when someone who could read its target anyway
// made it: its owner is the user running the program, or the owner of the
// file it finally leads to, or root.  So nobody can make a program that
// runs as another user (root above all) read or replace a file they cannot
// read themselves by planting a link among their table's files.  Every link
// of a chain must pass.
//
// A name is resolved before the table is opened; once it is open, the
// program compares the descriptors the engine opened with the files
// resolved here (cli_same_file), so that a link changed in between is
// caught.
//
// Built by: programs/cli/table_files.cc.  Tested by:
// tests/cli/table_files_test.cc.
#pragma once

#include <sys/types.h>

#include "runtime/wz_base.h"

// One of a table's files.
struct cli_table_file {
  char name[WZ_NAME_LEN];     // as composed from the table's name
  char target[WZ_NAME_LEN];   // the file its links lead to: the name itself when it is no link,
                              // else the last link's target in its folder's real path
  bool link;                  // the name is a symbolic link
  bool exists;                // the target exists (dev, ino are its)
  dev_t dev;
  ino_t ino;
  char refused[WZ_NAME_LEN];  // after CLI_LINK_REFUSED: the link that may not be followed
};

// cli_resolve_file: a link on the way may not be followed.
inline constexpr int CLI_LINK_REFUSED = 1;

// Resolves `name` into *file.  0; CLI_LINK_REFUSED; -1 with wz_errno set
// when the chain cannot be walked (too long, a name too long, a failed
// status call): file->target is then the name, not known to exist.
int cli_resolve_file(const char* name, cli_table_file* file);

// The index and data file of the table `table` (named with or without
// ".ISM"), named by cli_index_name and cli_data_name
// (programs/cli/table_names.h) as the engine names them, both resolved.  0;
// CLI_LINK_REFUSED when either may not be followed (index->refused or
// data->refused names the link); -1 as cli_resolve_file (ENAMETOOLONG when
// a name cannot be composed).
int cli_table_files(const char* table, cli_table_file* index, cli_table_file* data);

// Whether fd is open on the file resolved (false when it did not exist).
bool cli_same_file(int fd, const cli_table_file& file);

// The name a program works on: with links followed the target, else the
// name itself.
inline const char* cli_work_name(const cli_table_file& file, bool follow_links) {
  return follow_links ? file.target : file.name;
}
