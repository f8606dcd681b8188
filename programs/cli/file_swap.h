// Replacing a table's file by a newly written one so that a crash at any
// moment leaves one of the two whole under the table's name, and creating
// the new file without following anything planted under its name.
//
// The order a program keeps:
//
//   1. cli_create_new_file: the new file under its temporary name, created
//      by this process (never an existing file, never through a symbolic
//      link);
//   2. the program writes it completely and closes it;
//   3. cli_replace_file: the new file (opened without following a link)
//      takes the old one's owner and permission bits, its data and status
//      are forced to disk (fsync), it replaces the old file by one atomic
//      rename (wz_redel), and then the directory that holds the name is
//      forced to disk, so that the rename itself survives a crash of the
//      system.
//
// Until step 3's rename the old file is untouched; from it on the new file
// is complete on disk.  A process killed anywhere leaves the old file or
// the new one under the name, and at most a stray temporary file beside
// it, which the next run's cli_create_new_file either refuses (exclusive
// creation) or removes first (replace_existing).
//
// Built by: programs/cli/file_swap.cc.  Tested by:
// tests/cli/file_swap_test.cc, tests/torvane/crash_test.cc.
#pragma once

#include "runtime/wz_base.h"

// Creates `name` for reading and writing (open_flags: O_RDWR and the
// caller's others; O_CREAT, O_EXCL and O_NOFOLLOW are always added and
// O_TRUNC dropped), with the runtime's default permission bits.  With
// O_EXCL in open_flags an existing name fails with EEXIST.  Without it the
// caller asked to overwrite: the name is looked at without following a
// link (lstat), anything but a regular file is refused with EEXIST and left
// alone, and a regular file is removed before the exclusive creation.
// Returns the descriptor (registered in the file table), or -1 with
// wz_errno set; the runtime's messages follow `flags`.
int cli_create_new_file(const char* name, int open_flags, wz_flags flags);

// Puts the complete, closed file new_name in the place of old_name (steps
// above).  `flags` go to the runtime's calls: WZ_REPORT for their
// messages, WZ_LINK_WARNING to be told that old_name had other links.
// Returns 0, or 1 with wz_errno set: when the new file could not be opened
// (ELOOP for a symbolic link), given the old one's status or forced to
// disk, nothing was renamed and both files stay as they are; when the
// directory could not be forced to disk the new file is already in place.
int cli_replace_file(const char* old_name, const char* new_name, wz_flags flags);

// Forces to disk the directory that holds `name` (the current directory
// for a name without one).  0, or -1 with wz_errno set.
int cli_sync_directory_of(const char* name, wz_flags flags);
