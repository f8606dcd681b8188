// File-system operations around the table files: delete, rename, the safe
// replacement of a file by a newly written one, copying a file's status,
// changing a file's length, file status, temporary names and a sorted
// directory listing.
//
// Like the descriptor calls of the file layer, each takes the caller's
// wz_flags last, leaves the reason of a failure in wz_errno and reports a
// numbered message when WZ_FATAL or WZ_REPORT asks for it (WZ_FATAL only
// asks for the report: nothing here ends the process, except the
// allocator's own out-of-memory handling under WZ_FATAL).
//
// Invariants:
//   * wz_redel never leaves a moment at which no file exists under the old
//     name: the new file replaces it by one atomic rename.
//   * Owner is always given before permission bits, because changing the
//     owner clears the set-user-id and set-group-id bits.
//   * Status is changed through descriptors only: a name is never followed
//     to change the mode, owner or times of what a link points at.
//   * Lengths and sizes are 64-bit (wz_off_t) throughout.
//   * wz_tempnam reads the environment (TMPDIR) only when no directory is
//     given, and never changes it.
//
// Built by: runtime/fsops.cc, runtime/dirlist.cc.  Tested by:
// tests/runtime/fsops_test.cc, tests/runtime/dirlist_test.cc.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "runtime/wz_alloc.h"
#include "runtime/wz_array.h"
#include "runtime/wz_base.h"

// wz_flags bits read by this module besides WZ_FATAL and WZ_REPORT (and
// WZ_MAKE_BACKUP, WZ_DONT_SORT, WZ_WANT_STAT of the platform layer).
inline constexpr wz_flags WZ_LINK_WARNING = 32;  // wz_copystat: warn when the source has several links
inline constexpr wz_flags WZ_COPY_TIME = 64;     // wz_copystat, wz_copy: copy access and modification times

// Unlinks name.  Returns 0, or -1 with wz_errno set; with WZ_FATAL or
// WZ_REPORT message 6 goes out with message flags bell and wait plus the
// caller's own WZ_MSG_NO_INPUT bit (128).
int wz_delete(const char* name, wz_flags flags);

// Renames old_name to new_name.  Returns 0, or -1 with wz_errno set
// (message 7 with WZ_FATAL or WZ_REPORT).
int wz_rename(const char* old_name, const char* new_name, wz_flags flags);

// Puts the file new_name in the place of old_name: new_name first takes
// old_name's owner and permission bits (wz_copystat with the same flags, so
// WZ_LINK_WARNING and WZ_COPY_TIME apply), then is renamed over old_name in
// one step.  With WZ_MAKE_BACKUP old_name is first linked to
// <old_name with its extension replaced by "-yymmddhhmmss.BAK"> (local date
// and time); a file already under that name is a failure, never
// overwritten.  Returns 0, or 1 on failure; the old file then stays under
// its name, unchanged, and no backup name is left behind.
int wz_redel(const char* old_name, const char* new_name, wz_flags flags);

// Gives `to` the owner, group and permission bits (low 12 bits of the mode)
// of `from`, and with WZ_COPY_TIME its access and modification times;
// failures of these changes are ignored.  `from` is followed through
// symbolic links; `to` is changed through a descriptor of the regular file
// that stands under the name itself (opened without following a link), so
// a link or anything else planted there is left alone.  With
// WZ_LINK_WARNING a source with more than one link is reported (message
// 18).  Returns 0, 1 when `from` is not a regular file (nothing changed),
// or -1 when its status cannot be read (wz_errno set, message 13 with
// WZ_FATAL or WZ_REPORT).
int wz_copystat(const char* from, const char* to, wz_flags flags);

// The same from the file open on from_fd (the file a program opened and
// read, whatever its name denotes by now) to the file open on to_fd (the
// one it created and writes), both through their descriptors only.  Only
// the permission bits proper (0777) are given: the set-user-ID,
// set-group-ID and sticky bits never pass to a new file.  The changes stop
// at the first that fails, so a file that could not be given the owner and
// group keeps its own mode and times.  `shown` names the source in the
// messages (WZ_LINK_WARNING's, message 18; a failed status read, message
// 13 with WZ_FATAL or WZ_REPORT).  Returns 0; 1 when from_fd is no regular
// file (nothing changed); -1 when its status cannot be read (wz_errno
// set); -2 when a change failed (wz_errno set, no message).
int wz_fcopystat(int from_fd, const char* shown, int to_fd, wz_flags flags);

// Sets the length of the file open on fd: truncates a longer file, extends
// a shorter one by appending the fill byte.  The position is left at the
// old end of the file (extended: at the new end).  Returns 0, or 1 with
// wz_errno set (message 14 with WZ_REPORT only).  A negative length fails
// with EINVAL.
int wz_chsize(int fd, wz_off_t length, int fill, wz_flags flags);

// Status of name into record; a null record is allocated with wz_malloc and
// the caller's flags and belongs to the caller (free with
// wz_no_flags_free).  Returns the record, or null with wz_errno set (a
// record allocated here is freed; message 13 with WZ_FATAL or WZ_REPORT).
struct stat* wz_stat(const char* name, struct stat* record, wz_flags flags);
// The system's status call on a descriptor: 0, or -1 (errno set, wz_errno
// untouched).  The flags are ignored.
int wz_fstat(int fd, struct stat* record, wz_flags flags);

// A name for a temporary file that does not exist at the time of the call:
// <directory>/<prefix, at most 5 characters, "file" when empty or null>
// followed by six random letters and digits.  An empty directory means
// "."; a directory given is used when it is a directory, TMPDIR is then not
// consulted.  Without one, TMPDIR is used when it names a directory.  The
// fall-backs are P_tmpdir, then "/tmp".  The name is allocated with malloc
// (the caller frees it with free); null with wz_errno set when no usable
// directory or free name was found.  The flags are ignored.
char* wz_tempnam(const char* dir, const char* prefix, wz_flags flags);

// One entry of a listing.  Both pointers point into the listing's pool and
// are valid until wz_dirend.
struct wz_dir_entry {
  char* name;
  struct stat* status;  // null unless WZ_WANT_STAT was given; zero-filled when the stat failed
};

// A directory listing: one block from wz_malloc holding the entries (the
// buffer of `array`), their count and the pool of names and status
// records.  Because the function wz_dir hides the type's name, callers
// write `struct wz_dir`.
struct wz_dir {
  wz_dir_entry* entries;
  uint32_t count;
  dynamic_array array;  // owns the entry array
  mem_root root;        // names and status records
};

// Lists every entry of the directory ("." and ".." included; an empty name
// is the current directory), sorted byte-wise by name unless WZ_DONT_SORT
// is given, each with its status under WZ_WANT_STAT.  Returns the listing,
// or null with wz_errno set (message 12 with WZ_FATAL or WZ_REPORT).  A
// name that cannot be used whole (longer than WZ_NAME_LEN - 2 characters)
// fails with ENAMETOOLONG.
struct wz_dir* wz_dir(const char* name, wz_flags flags);
// Frees a listing; null is ignored.
void wz_dirend(struct wz_dir* listing);

// Copies name ("." when it is empty; at most WZ_NAME_LEN - 2 characters)
// into to (WZ_NAME_LEN bytes) and appends "/" unless it ends in one.
// Returns to.
char* directory_file_name(char* to, const char* name);

// Byte-wise comparison of the names of two entries: the order of wz_dir.
int comp_names(const wz_dir_entry* a, const wz_dir_entry* b);
