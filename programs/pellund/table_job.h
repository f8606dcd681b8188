// The names of one table a run works on, derived once from the name given
// on the command line, with the look at its files taken with them.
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
// Built by: programs/pellund/table_job.cc.  Tested by:
// tests/pellund/table_job_test.cc, tests/pellund/pellund_e2e_test.cc.
#pragma once

#include "programs/cli/table_files.h"
#include "programs/pellund/table_swap.h"
#include "runtime/wz_base.h"

struct table_job {
  const char* name;            // as given
  int look;                    // cli_table_files' result: 0, CLI_LINK_REFUSED or -1
  cli_table_file index, data;  // the table's files as they were looked at
  bool named;                  // no link refused, and files' names all fit
  table_files files;           // the files replaced and the new files beside them
  char backup[WZ_NAME_LEN];    // the backup's name; empty when it does not fit
  char work[WZ_NAME_LEN];      // where the rows are written; empty when it does not fit
};

// Derives the names of the table `name` into *job and looks at its files.
// backup: the names themselves are replaced (else the links' targets);
// tmp_dir: the folder of --tmpdir, ending in "/", or empty.  The result is
// job->named.
bool make_table_job(table_job* job, const char* name, bool backup, const char* tmp_dir);
