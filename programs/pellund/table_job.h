// The names of one table a run works on, derived once from the name given
// on the command line, with the look at its files and the folders it
// works in taken with them.
//
// From the name N (with or without ".ISM"), through programs/cli
// (table_files.h, table_names.h):
//   index, data   the files that are replaced: the links' targets, or with
//                 --backup the names themselves (a link then replaced by a
//                 new file), each checked to be a link that may be
//                 followed;
//   new_index,    "T.TMM" and "T.TMD" beside the index and the data file
//   new_data      (their extensions replaced);
//   backup        "N.OLD" beside the name given (--backup);
//   work          where the rows are written: new_data, or with --tmpdir
//                 "T.TMD" in that folder when it is not new_data's own.
// The look (each file's identity) is what the open compares the opened
// table with, so that nothing read belongs to another file.
//
// The folders are held from the look on: the index file's and the data
// file's (in index.folder and data.folder; table_files names each file in
// them), and with --tmpdir that folder, reached with every symbolic link
// on the way judged as the table's own links are.  Everything the run
// creates, checks, renames and removes is named relative to them, so that
// a folder on the way swapped later changes nothing it does.  Whether
// --tmpdir is the data file's own folder is a question of the folders held
// (their device and inode), however the names spell them.
//
// Built by: programs/pellund/table_job.cc.  Tested by:
// tests/pellund/table_job_test.cc, tests/pellund/pellund_e2e_test.cc.
#pragma once

#include "programs/cli/file_swap.h"
#include "programs/cli/path_walk.h"
#include "programs/cli/table_files.h"
#include "programs/pellund/table_swap.h"
#include "runtime/wz_base.h"

struct table_job {
  const char* name;            // as given
  int look;                    // cli_table_files' result, or CLI_LINK_REFUSED for --tmpdir's
  int error;                   // why a folder is not held (wz_errno of the look)
  cli_table_file index, data;  // the table's files as they were looked at, their folders held
  char refused[WZ_NAME_LEN];   // after CLI_LINK_REFUSED: the link that may not be followed
  bool named;                  // no link refused, and files' names all fit
  table_files files;           // the files replaced and the new files beside them
  char backup[WZ_NAME_LEN];    // the backup's name; empty when it does not fit
  char backup_base[WZ_NAME_LEN];
  char work[WZ_NAME_LEN];      // where the rows are written; empty when it does not fit
  cli_folder tmp_folder;       // --tmpdir's folder when the rows go there, held
  char work_base[WZ_NAME_LEN];
};

// Derives the names of the table `name` into *job and looks at its files.
// backup: the names themselves are replaced (else the links' targets);
// tmp_dir: the folder of --tmpdir, ending in "/", or empty.  The result is
// job->named.
bool make_table_job(table_job* job, const char* name, bool backup, const char* tmp_dir);

// Where the rows are written (in --tmpdir's folder, or beside the data
// file), and where the backup goes (beside the data file's name: only
// with --backup, which replaces the names themselves).  A folder that is
// not held has the descriptor -1.
cli_place work_place(const table_job& job);
cli_place backup_place(const table_job& job);
