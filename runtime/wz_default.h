// Options files: the system's, the installation's, an extra and the user's
// file are read for the requested groups and joined with the command line
// into one argument vector for handle_options (runtime/wz_getopt.h).
//
// File syntax, one item a line (leading white space ignored):
//   # comment  or  ; comment        ignored, as are empty lines
//   [group]                         starts a group (names compared without case)
//   name  or  name = value          an option of the current group: "--name[=value]"
//   !include FILE  !includedir DIR  read another file, or every DIR/*.cnf in name order
// Values may be quoted with " or '; "#" outside quotes starts a comment;
// \" \' \\ \n \t \r \b \s are escapes.
//
// Invariants:
//   * The vector and every option text live in one mem_root whose record is
//     stored (sizeof(mem_root) bytes) directly before the vector's first
//     entry; free_defaults releases them all.
//   * The command-line part of the vector holds the caller's own argument
//     pointers, so a program that overwrites an argument in place (a
//     password) changes the real one.
//   * Only regular files are read.  A file that others may write to, or
//     that is no regular file (a directory, a FIFO, a device), is skipped
//     with a warning; the tests are made on the opened file, which is
//     opened without blocking.  "--defaults-file=" naming a file that is
//     no regular file is fatal.
//   * Without a home directory (HOME unset) the user's file is skipped.
//   * Lines of up to 65536 bytes are read whole; a longer line is an error
//     naming the file and line, as a malformed line is.  Directives are
//     followed below include depth 10, and each file and directory is read
//     at most once in a load_defaults call (identified by device and
//     inode), which ends include cycles.
//   * A read or memory failure while reading any file, included ones too,
//     is reported with its error number and is fatal: it is never taken
//     for the end of the file.
//
// Built by: runtime/defaults.cc.  Tested by: tests/runtime/defaults_test.cc,
// tests/cli/cli_test.cc, fuzz/options_file_fuzz.cc.
#pragma once

struct dynamic_array;
struct mem_root;
struct typelib;

// Directories searched in order; the empty entry stands for the extra file.
// Ended by a null entry.
extern const char* default_directories[];
// Extensions tried in each directory (".cnf"); ended by a null entry.
extern const char* const f_extensions[];
// The file named by "--defaults-extra-file=", pointing into the caller's
// argument vector; null when none was named.
extern const char* defaults_extra_file;

// Replaces *argc and *argv by the program name, the options read from the
// files in order and the remaining command-line arguments, ended by a null
// pointer.  "--no-defaults", "--defaults-file=", "--defaults-extra-file="
// and "--print-defaults" count only as the first argument.  Returns 0; a
// fatal error ends the process with status 1, "--print-defaults" with 0.
int load_defaults(const char* conf_file, const char** groups, int* argc, char*** argv);
// Frees a vector made by load_defaults and all its texts.
void free_defaults(char** argv);
// The files and groups load_defaults reads, on standard output.
void print_defaults(const char* conf_file, const char** groups);

// Reads conf_file with each extension of f_extensions in dir; 0, or -1 on
// a fatal error of a file.  This call and the next are scans of their own:
// a file is read at most once within the call.
int search_default_file(dynamic_array* args, mem_root* alloc, const char* dir, const char* conf_file,
                        const typelib* groups);
// Reads one file: dir (converted to a directory name, "." added before the
// base name for a "~" directory), conf_file and ext; without dir conf_file
// alone.  Returns 0 when read or skipped, 1 when it does not exist, -1 on a
// fatal error (a message on standard error names the file and line).
int search_default_file_with_ext(dynamic_array* args, mem_root* alloc, const char* dir, const char* ext,
                                 const char* conf_file, const typelib* groups, int recursion_level);
// Looks at the first argument only: a "--defaults-file=" argument sets
// *defaults and a "--defaults-extra-file=" argument *extra_defaults to the
// name after the "=" (not copied).  Returns the number of arguments used
// (0 or 1).
int get_defaults_files(int argc, char** argv, const char** defaults, const char** extra_defaults);
// Cuts text at the first "#" outside quotes; returns the new end.
char* remove_end_comment(char* text);
