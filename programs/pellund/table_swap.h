// Putting a compressed table's two new files in the place of the table's
// files, so that a process killed at any moment leaves the old table, the
// new one, or a table without its index file that the engine cannot open
// and the next pellund run on it completes.
//
// Why the index goes first, and by removal: the engine reads the data file
// as the index's state describes it.  A compressed data file beside an
// index that still describes the uncompressed table opens and returns
// wrong rows; a compressed index beside the old data file is refused only
// while that old file is not itself a compressed one (a recompression
// with --force would open).  With no index file under the table's name the
// engine opens nothing, whatever the data file holds.  So:
//
//   1. Both new files are complete and, through the descriptors this run
//      created them with, given the old files' owner and mode (the data
//      file its times too) and forced to disk: the data file "T.TMD" (the
//      rows, its header written last) and then the index "T.TMM" (the old
//      header with the compressed state).  Both names are checked to denote
//      those very files still (programs/cli/file_swap.h).  A kill or a
//      failure before step 3 leaves the old table untouched, with stray
//      temporary files that the next run refuses to overwrite without
//      --force.
//   2. --backup: the old data file gets a second name, "T.OLD" (a hard
//      link: no moment lacks the data file).
//   3. The old index file is removed, its directory forced to disk.  From
//      here on the change only goes forward.
//   4. "T.TMD" is renamed over the data file (its name checked again; the
//      directory synced).
//   5. "T.TMM" is renamed to the index file's name (likewise).
//
// With links followed (no --backup) the table's files are its links'
// targets, each with its new file beside it in its own folder, and the
// links stay; with --backup the links themselves are the files replaced
// (programs/cli/table_files.h).
//
// Recognising an interrupted replacement: the index file is missing and
// "T.TMM" beside it is a whole compressed index (the index magic, the
// compressed option, exactly as long as its state's key_file_length says),
// and the data file to go with it ("T.TMD" when still there, else the
// table's data file) starts with the compressed file's magic and is as
// long as that state's data_file_length plus the closing bytes.  Only then
// are steps 4 and 5 done; anything else is reported and left alone.
//
// Built by: programs/pellund/table_swap.cc.  Tested by:
// tests/pellund/table_swap_test.cc, tests/pellund/crash_test.cc.
#pragma once

#include <cstdio>

#include "runtime/wz_base.h"

// The table's files and the new files that replace them (full names).
struct table_files {
  char index[WZ_NAME_LEN];
  char data[WZ_NAME_LEN];
  char new_index[WZ_NAME_LEN];  // "T.TMM" beside the index
  char new_data[WZ_NAME_LEN];   // "T.TMD" beside the data file
};

// Steps 1 (the status, sync and check) to 5 above, for the new files open
// on data_fd and index_fd (they stay open); backup_name null for no
// backup.  The table's files may be missing (a join's new table): the new
// ones then get the mode a file created there would have.  0; 1 after a
// reported failure before step 3 (nothing changed but the backup name); 2
// after a reported failure from step 3 on (the next run finishes the
// replacement); 3 when both new files are in place but a directory could
// not be forced to disk after a rename (reported): the table is the new
// one, whole.  Failures are reported on `err`.
int put_new_table(const table_files& files, const char* backup_name, int data_fd, int index_fd,
                  FILE* err);

// "'<name>' is no longer the file pellund created; nothing was put in its
// place" on `err`: a name that no longer holds the new file made under it.
void report_not_ours(FILE* err, const char* name);

// When the table of `files` (programs/pellund/table_job.h) has no index
// file and an interrupted replacement is recognised, finishes it (steps 4
// and 5) and says so on `out`.  0 when nothing was
// pending; 2 when it is finished; 1 after a message on `err` (pending
// files that are not whole, a failed step, or a directory not forced to
// disk after the files were put in place).
int finish_pending_swap(const table_files& files, FILE* out, FILE* err);
