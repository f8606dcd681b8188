// Replacing a table's file by a newly written one so that a crash at any
// moment leaves one of the two whole under the table's name, and so that
// nobody else who can write the folder can make the program hand a file
// to the wrong user.
//
// The order a program keeps:
//
//   1. cli_create_new_file: the new file under its temporary name, created
//      by this process (never an existing file, never through a symbolic
//      link), mode 0600: private until it is complete.  The program keeps
//      a descriptor of it to the end.
//   2. the program writes it completely through that descriptor.
//   3. cli_replace_file: through the descriptor, the new file takes the old
//      one's owner and group, then its permission bits (and times when
//      asked), and its data and status are forced to disk (fsync); the
//      name is checked to denote that very file still (fstat of the
//      descriptor against lstat of the name: the same device and inode, a
//      regular file); one atomic rename replaces the old file; the
//      directory that holds the name is forced to disk, so that the rename
//      itself survives a crash of the system.
//
// Nothing is ever changed by name but the rename: whatever someone puts
// under the temporary name meanwhile (a link to another file, a file of
// their own) keeps its owner, mode and bytes, and is never renamed over
// the table's file.
//
// Until step 3's rename the old file is untouched; from it on the new file
// is complete on disk.  A process killed anywhere leaves the old file or
// the new one under the name, and at most a stray temporary file beside
// it, which the next run's cli_create_new_file either refuses (exclusive
// creation) or removes first (replace_existing).
//
// Built by: programs/cli/file_swap.cc.  Tested by:
// tests/cli/file_swap_test.cc, tests/torvane/crash_test.cc,
// tests/torvane/repair_files_test.cc, tests/pellund/table_swap_test.cc.
#pragma once

#include <sys/stat.h>

#include "runtime/wz_base.h"

// cli_create_new_file: created, but its name no longer denotes it (the
// descriptor is closed, nothing is removed).
inline constexpr int CLI_NEW_FILE_TAKEN = -2;

// Results of the functions that put a new file in place, besides 0.
inline constexpr int CLI_SWAP_FAILED = 1;      // nothing renamed: the old file's status could not
                                               // be read, or the rename failed (wz_errno; the
                                               // runtime's message per flags)
inline constexpr int CLI_SWAP_NOT_OURS = 2;    // nothing renamed: the new name no longer denotes
                                               // the new file
inline constexpr int CLI_SWAP_NO_STATUS = 3;   // nothing renamed: the new file could not be given
                                               // the old one's owner, group or mode (wz_errno)
inline constexpr int CLI_SWAP_NOT_SYNCED = 4;  // nothing renamed: the new file could not be forced
                                               // to disk (its status is given; wz_errno, message)
inline constexpr int CLI_SWAP_DIR_NOT_SYNCED = 5;  // in place, but its directory could not be
                                                   // forced to disk (wz_errno, message)

// Creates `name` for reading and writing (open_flags: O_RDWR and the
// caller's others; O_CREAT, O_EXCL and O_NOFOLLOW are always added and
// O_TRUNC dropped), mode 0600.  With O_EXCL in open_flags an existing name
// fails with EEXIST.  Without it the caller asked to overwrite: the name is
// looked at without following a link (lstat), anything but a regular file
// is refused with EEXIST and left alone, and a regular file is removed
// before the exclusive creation.  Returns the descriptor (registered in
// the file table); -1 with wz_errno set (the runtime's messages follow
// `flags`); or CLI_NEW_FILE_TAKEN.
int cli_create_new_file(const char* name, int open_flags, wz_flags flags);

// Whether `name` denotes, without following a link, the regular file open
// on fd.
bool cli_name_holds(const char* name, int fd);

// Puts the complete new file new_name, open on new_fd, in the place of
// old_name (step 3 above).  `flags` go to the runtime's calls: WZ_REPORT
// for their messages, WZ_LINK_WARNING to be told that old_name had other
// links, WZ_COPY_TIME to give the old file's times too.  old_name is
// followed through links for its status; a link under old_name is itself
// replaced.  new_fd stays open.  0, or one of the CLI_SWAP_ results.
int cli_replace_file(const char* old_name, const char* new_name, int new_fd, wz_flags flags);

// The first part of step 3, for a program that readies several new files
// before it puts any in place: the new file open on new_fd takes
// old_name's status as above (a null old_name, or one that is no regular
// file: the mode a file created there would have, the runtime's file mode
// less the process's umask) and is forced to disk.  0, CLI_SWAP_FAILED,
// CLI_SWAP_NO_STATUS or CLI_SWAP_NOT_SYNCED.
int cli_ready_new_file(const char* old_name, int new_fd, wz_flags flags);

// The last part of step 3: the check that new_name still denotes the file
// open on new_fd, the rename over `name` and the directory's sync.  0,
// CLI_SWAP_FAILED, CLI_SWAP_NOT_OURS or CLI_SWAP_DIR_NOT_SYNCED.
int cli_rename_new_file(const char* name, const char* new_name, int new_fd, wz_flags flags);

// Whether this process can give a new file the owner and group of a file
// of status `st`: always as root; else only when it is the owner and the
// group is its effective or one of its supplementary groups.
bool cli_can_give_owner(const struct stat& st);
// The same for the file open on fd (false when its status cannot be read).
bool cli_can_give_owner_of(int fd);

// Forces to disk the directory that holds `name` (the current directory
// for a name without one).  0, or -1 with wz_errno set.
int cli_sync_directory_of(const char* name, wz_flags flags);
