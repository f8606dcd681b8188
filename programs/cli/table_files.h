// How the programs find a table's two files ("T.ISM", "T.ISD") behind
// symbolic links, which links they follow at all, and the folders they
// then work in.
//
// A table's files may be symbolic links, into one folder or two.  Both
// names are resolved the same way, so that a program works either on both
// links' targets, each in its own folder (the links stay links), or on
// both names themselves (a link is replaced by a new file, its target left
// alone); never on one of each.  Folders on the way may be links too.
// Every link met, on the way or at the end, must pass the rule of
// programs/cli/path_walk.h (its owner is the user running, root, or the
// owner of what it leads to).
//
// Each file's work folder (the folder of the file the program replaces:
// the target's with links followed, else the name's own) is opened once,
// while the name is resolved, and held: from then on the program creates,
// checks, renames, removes and syncs only relative to it
// (programs/cli/file_swap.h), so a folder on the way swapped for a link
// later changes nothing it does.
//
// The names are resolved before the table is opened; the engine then
// opens them by name.  Once it has, the program compares the descriptors
// the engine opened with the files resolved here (cli_same_file) and
// refuses the table when either differs, before anything is written.
// Before a new file goes in place, the work name must still lead, looked
// up in its held folder the same way, to the file the program opened
// (cli_still_leads).
//
// Built by: programs/cli/table_files.cc.  Tested by:
// tests/cli/table_files_test.cc.
#pragma once

#include <sys/types.h>

#include "programs/cli/path_walk.h"
#include "runtime/wz_base.h"
#include "runtime/wz_file.h"

// One of a table's files.
struct cli_table_file {
  char name[WZ_NAME_LEN];     // as composed from the table's name
  char target[WZ_NAME_LEN];   // the file its links lead to: the name itself when it is no link,
                              // else the last link's target in its folder's real path
  char work[WZ_NAME_LEN];     // the file the program replaces, for messages: target with links
                              // followed, else name
  bool link;                  // the name is a symbolic link
  bool exists;                // the target exists (dev, ino are its)
  dev_t dev;
  ino_t ino;
  cli_folder folder;          // the work file's folder, held (see above)
  char base[WZ_NAME_LEN];     // the work file's name in that folder
  char refused[WZ_NAME_LEN];  // after CLI_LINK_REFUSED: the link that may not be followed
};

// What a name must lead to: a file's device and inode, or nothing.
using cli_file_id = wz_file_id;

// Resolves `name` into *file, its work folder held: with follow_links the
// work file is the file its links lead to, else the name itself.  0;
// CLI_LINK_REFUSED; -1 with wz_errno set when the name cannot be walked (a
// missing folder on the way, too many links, a name too long, a failed
// status call): file->target and work are then the name, not known to
// exist, and no folder is held.
int cli_resolve_file(const char* name, bool follow_links, cli_table_file* file);

// The index and data file of the table `table` (named with or without
// ".ISM"), named by cli_index_name and cli_data_name
// (programs/cli/table_names.h) as the engine names them, both resolved.  0;
// CLI_LINK_REFUSED when either may not be followed (index->refused or
// data->refused names the link); -1 as cli_resolve_file (ENAMETOOLONG when
// a name cannot be composed).
int cli_table_files(const char* table, bool follow_links, cli_table_file* index,
                    cli_table_file* data);

// Whether fd is open on the file resolved (false when it did not exist).
bool cli_same_file(int fd, const cli_table_file& file);

// The identity of the file open on fd (exists false when it cannot be
// read), and of what a resolved file led to.
cli_file_id cli_id_of_fd(int fd);
cli_file_id cli_id_of(const cli_table_file& file);

// Whether `base`, looked up in the folder open on dir_fd with the links at
// its end followed under the rule above, leads to `id` (for an id that
// does not exist: whether nothing stands there).
bool cli_leads_to(int dir_fd, const char* base, const cli_file_id& id);

// Whether the work name of `file` still leads, in its held folder, to the
// file of `id` (the file the program opened).
bool cli_still_leads(const cli_table_file& file, const cli_file_id& id);
