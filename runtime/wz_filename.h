// File names and directory names.
//
// Names live in caller buffers of WZ_NAME_LEN (1024) bytes: at most 1023
// characters and a NUL.  "/" separates directories; a prefix up to and
// including the last ":" is a device part, copied unchanged and counted as
// the start of an absolute name.  A leading "~" stands for home_dir and
// "~user" for that user's home directory.  A directory name in internal form
// always ends with "/".
//
// Invariants:
//   * None of these functions allocates from the heap.
//   * Whatever the length of an input, no function writes more than
//     WZ_NAME_LEN bytes into a destination; over-long results are cut, never
//     rejected, except by fn_format with FNF_SAFE.
//   * Only wz_getwd, wz_setwd, wz_readlink, wz_symlink and wz_realpath set
//     wz_errno, and they report only with WZ_REPORT.
//   * curr_dir is a process-wide cache without a lock: these functions are
//     meant for the main thread.
//
// Built by: runtime/filename.cc, runtime/dirname.cc, runtime/paths.cc.  Tested
// by: tests/runtime/filename_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/wz_base.h"

// fn_format flag bits.
inline constexpr uint32_t FNF_REPLACE_DIR = 1;    // use the directory given, dropping the name's own
inline constexpr uint32_t FNF_REPLACE_EXT = 2;    // replace the name's extension by the one given
inline constexpr uint32_t FNF_UNPACK_DIR = 4;     // expand the directory with unpack_dirname
inline constexpr uint32_t FNF_PACK_DIR = 8;       // shorten the directory with pack_dirname
inline constexpr uint32_t FNF_RESOLVE_LINK = 16;  // alone: follow one symbolic link; with
                                                  // FNF_REAL_PATH: resolve only a link
inline constexpr uint32_t FNF_REAL_PATH = 32;     // replace the result by its real absolute path
inline constexpr uint32_t FNF_SAFE = 64;          // null instead of a cut name when too long
inline constexpr uint32_t FNF_RELATIVE_DIR = 128; // a relative directory in the name goes
                                                  // under the directory given

// The cached current directory, ending in "/", or empty until it is read.
// Filled by wz_getwd, set or emptied by wz_setwd; not refreshed when the
// process changes directory by other means.
extern char curr_dir[WZ_NAME_LEN];

// Composes directory, name and extension into to (which may be name's own
// buffer); see FNF_ flags.  A name part of 256 characters or more, or a
// result of 1024 or more (a directory that had to be cut counts so, even
// when packing or unpacking shortens it again), gives null with FNF_SAFE
// and otherwise the bare name given (without trailing blanks, cut to 1023
// characters): callers naming a table, temporary or backup file must pass
// FNF_SAFE, or they may work on a file other than the one they meant.
//
// With FNF_RESOLVE_LINK alone a symbolic link is followed one level; a
// relative link target is taken from the link's own directory, so that
// files named beside the result land beside the real file.  A name that is
// no link, or that does not exist, stays as composed.
char* fn_format(char* to, const char* name, const char* dir, const char* extension,
                uint32_t flags);

// Pointer to the first "." after the directory part of name, or to its NUL.
char* fn_ext(const char* name);
// Length of text without its trailing blanks (character 32 only).
size_t strlength(const char* text);

// Length of the directory part of name: up to and including the last "/"
// after the last ":", or up to and including that ":"; 0 when neither.
size_t dirname_length(const char* name);
// Copies the directory part of name through convert_dirname; returns its
// length in the source.
size_t dirname_part(char* to, const char* name);
// Copies from (up to from_end, or all of it when from_end is null), at most
// 1022 characters, and appends "/" unless the copy is empty or ends in "/"
// or ":"; returns the copy's NUL.  to may be from's own buffer.
char* convert_dirname(char* to, const char* from, const char* from_end);
// The name with its directory part in internal form; to may be from's own
// buffer.  Returns to.
char* intern_filename(char* to, const char* from);
// Copies at most 1023 characters; returns the length copied.
size_t system_filename(char* to, const char* from);

// Normalises a directory name: "a/b/../c" gives "a/c", "a//b/./c/" gives
// "a/b/c/", "x/~/y/" gives "~/y/", a leading "~/.." or "./.." is resolved
// against home_dir or the current directory (and stays as it is when that
// directory is unknown or the result would not fit); "../" at the start and
// "/.." directly at the start stay, and a relative name stays relative
// ("a/..//b/" gives "b/").  to may be from's own buffer.  Returns the
// length of the result.
size_t cleanup_dirname(char* to, const char* from);
// Makes a directory name absolute, then as short as possible: the home
// directory becomes "~" and the current directory is removed ("./" when
// nothing remains).  A relative name that would not fit behind the current
// directory stays relative (cleaned).  to may be from's own buffer.
void pack_dirname(char* to, const char* from);
// Makes a directory name usable by the system: internal form, trailing
// "/", cleaned, "~" or "~user" expanded.  Returns the length.
size_t unpack_dirname(char* to, const char* from);
// unpack_dirname on the directory part, the file name appended; when the
// result would reach 1024 characters the name is copied unchanged (cut to
// 1023).  Returns the length.
size_t unpack_filename(char* to, const char* from);

// The current directory, ending in "/", in buf (size bytes, at least 2);
// from curr_dir when known.  Returns 0, or -1 with wz_errno set (message 16
// with WZ_REPORT).
int wz_getwd(char* buf, size_t size, wz_flags flags);
// Changes the current directory ("/" for an empty name).  Returns 0, or -1
// with wz_errno set (message 17 with WZ_REPORT).  curr_dir caches an
// absolute directory and is emptied by a relative one, or by one that does
// not fit in it whole with its "/".
int wz_setwd(const char* dir, wz_flags flags);
// 1 when name is absolute: it begins with "/" or contains ":", or begins
// with "~/" while home_dir is itself absolute.
int test_if_hard_path(const char* name);
// Copies a name that begins with "~/" or is absolute; puts the current
// directory before one that begins with "./" (dropped) or "..", or before
// any relative name when prefix is null; otherwise puts prefix directly
// before it.  A name whose directory cannot be found, or that would not fit
// with it, is copied unchanged.  to may be name's own buffer.  Returns to.
char* wz_load_path(char* to, const char* name, const char* prefix);

// Target of a symbolic link (at most 1023 characters): 0 for a link; 1 when
// name is no link (to then holds the name); -1 on any other error,
// ENAMETOOLONG for a longer target (to unchanged; message 24 with
// WZ_REPORT).  Sets wz_errno unless 0.
int wz_readlink(char* to, const char* name, wz_flags flags);
// The same for name relative to the folder open on dir_fd (AT_FDCWD: the
// current directory): the name is looked up from that folder, never again
// from the path that led to it.
int wz_readlinkat(int dir_fd, char* to, const char* name, wz_flags flags);
// Creates link_name pointing at target: 0, or -1 with wz_errno set
// (message 25 with WZ_REPORT).
int wz_symlink(const char* target, const char* link_name, wz_flags flags);
// The real absolute path of name (cut to 1023 characters): 0, or -1 with
// wz_errno set, message 26 with WZ_REPORT, and wz_load_path(to, name,
// null) in to.  With WZ_RESOLVE_LINK a name that is no symbolic link (or
// cannot be examined) gives 0 and leaves to unchanged.  to may be name's
// own buffer.
int wz_realpath(char* to, const char* name, wz_flags flags);
