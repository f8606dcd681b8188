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
//      created them with, given the status of the files the run opened
//      (through the descriptors it kept of them: the owner and mode, the
//      data file's times too; never a set-id bit) and forced to disk: the
//      data file "T.TMD" (the rows, its header written last) and then the
//      index "T.TMM" (the old header with the compressed state).  Both
//      names are checked to denote those very files still, and the
//      table's names to lead still to the files opened
//      (programs/cli/file_swap.h).  A kill or a failure before step 3
//      leaves the old table untouched, with stray temporary files that the
//      next run refuses to overwrite without --force.
//   2. --backup: the old data file gets a second name, "T.OLD" (a hard
//      link: no moment lacks the data file).
//   3. The old index file is removed (its name checked again), its
//      folder forced to disk.  From here on the change only goes forward.
//   4. "T.TMD" is renamed over the data file (both names checked again;
//      the folder synced).
//   5. "T.TMM" is renamed to the index file's name, where nothing may
//      stand by then (likewise).
//
// With links followed (no --backup) the table's files are its links'
// targets, each with its new file beside it in its own folder, and the
// links stay; with --backup the links themselves are the files replaced
// (programs/cli/table_files.h).  Every file is named relative to the
// folder the run holds open for it from the moment it resolved the
// table's names (programs/pellund/table_job.h): whatever a path leads to
// later, the run works in the folders it looked at.  A table name that
// no longer leads to the file the run opened stops the replacement
// before anything of the table changes ("'T.ISD' changed while pellund
// worked on it; nothing was put in its place"); once the old index is
// gone, such a name stops it where it is, for the next run to finish.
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

#include <sys/types.h>

#include <cstdio>

#include "programs/cli/file_swap.h"
#include "runtime/wz_base.h"

// The table's files and the new files that replace them: each a name in
// the folder held for it (by the table_job the names come from), and the
// whole name, for messages.
struct table_files {
  char index[WZ_NAME_LEN];
  char data[WZ_NAME_LEN];
  char new_index[WZ_NAME_LEN];  // "T.TMM" beside the index
  char new_data[WZ_NAME_LEN];   // "T.TMD" beside the data file
  int index_dir;                // the index file's folder (-1: none held)
  int data_dir;                 // the data file's folder (-1: none held)
  char index_base[WZ_NAME_LEN];  // the names in those folders
  char data_base[WZ_NAME_LEN];
  char new_index_base[WZ_NAME_LEN];
  char new_data_base[WZ_NAME_LEN];
};

inline cli_place index_place(const table_files& f) { return {f.index_dir, f.index_base, f.index}; }
inline cli_place data_place(const table_files& f) { return {f.data_dir, f.data_base, f.data}; }
inline cli_place new_index_place(const table_files& f) {
  return {f.index_dir, f.new_index_base, f.new_index};
}
inline cli_place new_data_place(const table_files& f) {
  return {f.data_dir, f.new_data_base, f.new_data};
}

// What the table's files were when the run opened them: the status the
// new files take, and what the table's names must still lead to.
struct old_files {
  int index_fd;  // kept descriptors of the files opened: the new files take their status;
  int data_fd;   // -1: the new files are made anew, with at most the bits of `most`
  mode_t most;
  cli_file_id index, data;  // what the names led to (exists false: nothing stood there)
};

// Steps 1 (the status, sync and checks) to 5 above, for the new files
// open on data_fd and index_fd (they stay open); backup null for no
// backup (else its place, in the data file's folder).  0; 1 after a
// reported failure before step 3 (nothing changed but the backup name); 2
// after a reported failure from step 3 on (the next run finishes the
// replacement); 3 when both new files are in place but a folder could not
// be forced to disk after a rename (reported): the table is the new one,
// whole.  Failures are reported on `err`.
int put_new_table(const table_files& files, const cli_place* backup, const old_files& old,
                  int data_fd, int index_fd, FILE* err);

// "'<name>' is no longer the file pellund created; nothing was put in its
// place" on `err`: a name that no longer holds the new file made under it.
void report_not_ours(FILE* err, const char* name);

// "'<name>' changed while pellund worked on it; nothing was put in its
// place" on `err`: a table's name that no longer leads to the file the run
// opened.
void report_changed(FILE* err, const char* name);

// When the table of `files` (programs/pellund/table_job.h) has no index
// file and an interrupted replacement is recognised, finishes it (steps 4
// and 5) and says so on `out`; the data file's name must still lead to
// `data` (what it led to when the table's names were resolved).  0 when
// nothing was pending; 2 when it is finished; 1 after a message on `err`
// (pending files that are not whole, a failed step, or a folder not
// forced to disk after the files were put in place).
int finish_pending_swap(const table_files& files, const cli_file_id& data, FILE* out, FILE* err);
