// Internal to torvane's steps: the new files of a repair or sort (made
// beside the table's files, in their held folders, under the job's names
// of new files, kept track of in the job until the table is done), the
// copy of a byte range into one, and the heading the repairs open with.
// Putting a new file in place and the copy of the index a repair works on
// are declared in torvane.h, for the driver.
//
// Built by: programs/torvane/repair_files.cc.  Tested by:
// tests/torvane/repair_files_test.cc, tests/torvane/crash_test.cc.
#pragma once

#include "engine/nisam.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_base.h"

// The heading both repairs open with, unless --silent: "- recovering
// ISAM-table '<name>'" and the row count the state holds.
void print_repair_heading(const torvane_job* job, const isam_info* info, const char* name);

// Creates the new file of the part, under its new_name, in the folder of
// the table's file the job holds: exclusively, or, under --force, over a
// regular file of that name only (never through a symbolic link), mode
// 0600 (see programs/cli/file_swap.h), and kept track of for
// change_to_newfile.  The descriptor, or -1 after print_error "Can't
// create new tempfile: '%s'", or "'%s' is no longer the file torvane
// created; nothing was put in its place" when something else stood under
// the name right after it was created.
int create_new_file(torvane_job* job, table_part part);
// print_error "'%s' is no longer the file torvane created; nothing was put
// in its place", for a new file whose name (`name`, whole) no longer
// denotes the file this job made.
void report_not_ours(torvane_job* job, const char* name);
// Keeps track of the part's new file made otherwise (a re-created index),
// open on fd: the job's duplicate of fd, or -1 when none could be had.  An
// earlier new file of the part not in place is given up.
int keep_new_file(torvane_job* job, table_part part, int fd);
// Removes the part's new file, only while its name in the held folder
// still denotes the file kept (WZ_REPORT).  0 (also when nothing was
// removed); -1 when the removal failed.
int delete_new_file(torvane_job* job, table_part part);

// Copies `length` bytes of `from` at position `start` to the current
// position of `to`, through a buffer of min(--write_buffer_size, length)
// bytes (4096 when that cannot be had).  0, or 1 after print_error "Can't
// copy %s to tempfile, error %d" (what, wz_errno).
int filecopy(torvane_job* job, int to, int from, wz_off_t start, wz_off_t length, const char* what);
