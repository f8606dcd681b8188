// Replacing a table's file by a newly written one so that a crash at any
// moment leaves one of the two whole under the table's name, and so that
// nobody else who can write the folder can make the program hand a file
// to the wrong user or act in another folder.
//
// Everything here acts on a name in a folder the program holds open
// (cli_place: the folder's descriptor, the name in it, and the whole name
// for messages), never on a path looked up again: see
// programs/cli/table_files.h for how the folders are found and held.
//
// The order a program keeps:
//
//   1. cli_create_new_file: the new file under its temporary name in the
//      held folder, created by this process (never an existing file, never
//      through a symbolic link), mode 0600: private until it is complete.
//      The program keeps a descriptor of it to the end.
//   2. the program writes it completely through that descriptor.
//   3. cli_ready_new_file: through the descriptors, the new file takes the
//      owner and group, then the permission bits (never a set-id or sticky
//      bit), and times when asked, of the table file the program opened
//      and read (never of whatever a name denotes by now), and its data and
//      status are forced to disk (fsync).
//   4. cli_rename_new_file: the temporary name is checked to denote that
//      very file still (fstatat without following, against fstat of the
//      descriptor: the same device and inode, a regular file), and the old
//      name to lead still, looked up in its held folder as at open, to the
//      file the program opened; then one atomic renameat within the held
//      folder replaces the old file, and the folder is forced to disk, so
//      that the rename itself survives a crash of the system.
//
// Nothing is ever changed by name but the rename: whatever someone puts
// under the temporary name meanwhile (a link to another file, a file of
// their own) keeps its owner, mode and bytes, and is never renamed over
// the table's file; whatever someone puts under the old name (a link to a
// privileged program, another file) is never replaced.
//
// Until step 4's rename the old file is untouched; from it on the new file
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

#include "programs/cli/table_files.h"
#include "runtime/wz_base.h"

// A name in a folder held open by the caller.
struct cli_place {
  int dir_fd;         // the folder
  const char* base;   // the name in it: one component
  const char* shown;  // the whole name, for messages and the runtime's file table
};

// The place of a resolved table file's work name, and of another name in
// the same folder (a new file beside it).
inline cli_place cli_work_place(const cli_table_file& file) {
  return {file.folder.fd(), file.base, file.work};
}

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
inline constexpr int CLI_SWAP_DIR_NOT_SYNCED = 5;  // in place, but its folder could not be
                                                   // forced to disk (wz_errno, message)
inline constexpr int CLI_SWAP_OLD_CHANGED = 6;     // nothing renamed: the old name no longer
                                                   // leads to the file the program opened

// Creates `at` for reading and writing (open_flags: O_RDWR and the
// caller's others; O_CREAT, O_EXCL and O_NOFOLLOW are always added and
// O_TRUNC dropped), mode 0600 whatever the umask.  With O_EXCL in
// open_flags an existing name fails with EEXIST.  Without it the caller
// asked to overwrite: the name is looked at without following a link,
// anything but a regular file is refused with EEXIST and left alone, and a
// regular file is removed before the exclusive creation.  Returns the
// descriptor (registered in the runtime's file table under at.shown); -1
// with wz_errno set (the runtime's messages follow `flags`); or
// CLI_NEW_FILE_TAKEN.
int cli_create_new_file(const cli_place& at, int open_flags, wz_flags flags);

// Whether `at` denotes, without following a link, the regular file open on
// fd.
bool cli_name_holds(const cli_place& at, int fd);

// Step 3 above: the new file open on new_fd takes the status of the file
// open on old_fd (shown as old_shown in messages; WZ_LINK_WARNING reports
// an old file with other links, WZ_COPY_TIME gives its times too), or,
// with old_fd -1, the mode a file created there would have (the runtime's
// file mode less the process's umask); then it is forced to disk.  0,
// CLI_SWAP_FAILED, CLI_SWAP_NO_STATUS or CLI_SWAP_NOT_SYNCED.
int cli_ready_new_file(int old_fd, const char* old_shown, int new_fd, wz_flags flags);

// Step 3 for a new file that takes the status of no file (a table made
// anew where files stood that are not the program's to keep): the mode a
// file created there would have, less the permission bits `most` lacks;
// then it is forced to disk.  0, CLI_SWAP_NO_STATUS or CLI_SWAP_NOT_SYNCED.
int cli_ready_created_file(int new_fd, mode_t most, wz_flags flags);

// Step 4 above: the checks that from (the new file's name) still denotes
// the file open on new_fd and that `to` still leads to `old` (what the
// program opened; for a name where nothing stood, nothing), the rename
// within the held folder (both places in one folder), and the folder's
// sync.  0, CLI_SWAP_FAILED, CLI_SWAP_NOT_OURS, CLI_SWAP_OLD_CHANGED or
// CLI_SWAP_DIR_NOT_SYNCED.
int cli_rename_new_file(const cli_place& from, const cli_place& to, int new_fd,
                        const cli_file_id& old, wz_flags flags);

// Removes a new file of this run: only while `at` still denotes the file
// open on fd (else nothing is removed).  0; -1 with wz_errno set (message
// 6 with WZ_REPORT).
int cli_remove_new_file(const cli_place& at, int fd, wz_flags flags);

// Removes the name `at` from its held folder, whatever it denotes (a file
// the caller has judged).  0; -1 with wz_errno set (message 6 with
// WZ_FATAL or WZ_REPORT).
int cli_remove_name(const cli_place& at, wz_flags flags);

// Forces the held folder of `at` to disk.  0, or -1 with wz_errno set
// (message with WZ_REPORT, naming at.shown's folder).
int cli_sync_folder(const cli_place& at, wz_flags flags);

// Whether this process can give a new file the owner and group of a file
// of status `st`: always as root; else only when it is the owner and the
// group is its effective or one of its supplementary groups.
bool cli_can_give_owner(const struct stat& st);
// The same for the file open on fd (false when its status cannot be read).
bool cli_can_give_owner_of(int fd);
// Whether the new files of a table whose files are open on index_fd and
// data_fd can be given their owners: a run that cannot is refused before
// anything is made.
bool cli_owners_kept(int index_fd, int data_fd);
