// The names of a table's files, one function per kind of name.
//
// A table "T" is two files: its index "T.ISM" and its data "T.ISD".  A
// program that rebuilds a table writes the new files beside the old ones,
// the new index "T.TMM" and the new data "T.TMD", and puts them in place
// by renaming; a program that keeps the old data keeps it as "T.OLD".  A
// program told to work in another folder names a file there with the same
// base name and its own extension.
//
// Every name is composed in the same way:
//   * the folder part is unpacked: a leading "~" or "~user" expanded,
//     "a/./b" and "a/x/../b" cleaned, the folder kept relative when it was;
//   * the extension is the text from the first "." of the base name on
//     (so "t.x.ISM" has the extension ".x.ISM");
//   * a name that does not fit whole (WZ_NAME_LEN bytes with its NUL, a
//     base name of 256 characters or more) is refused: the function returns
//     nullptr with wz_errno = ENAMETOOLONG and `to` is left undefined.  A
//     name cut to fit would be another file, and a program that then
//     replaced or deleted it would lose somebody's data.
//
// `to` is a buffer of WZ_NAME_LEN bytes; it may be the buffer of the name
// given.  The names are not resolved: a symbolic link stays a link here
// (programs/cli/table_files.h follows links when a program may).
//
// Built by: programs/cli/table_names.cc.  Tested by:
// tests/cli/table_names_test.cc.
#pragma once

#include "runtime/wz_base.h"

// The index file of the table `table`, named as the engine opens it: a
// table named without an extension gets ".ISM" ("t" gives "t.ISM"), a name
// with one is taken as it is ("t.ISM" gives "t.ISM", "t.x" gives "t.x").
char* cli_index_name(char* to, const char* table);

// The data file of the table `table` (named with or without ".ISM"): its
// extension replaced by ".ISD" ("t" and "t.ISM" give "t.ISD").
char* cli_data_name(char* to, const char* table);

// The new index file beside `file` (either of the table's files, or the
// table's name): `file`'s extension replaced by ".TMM".
char* cli_new_index_name(char* to, const char* file);

// The new data file beside `file`: `file`'s extension replaced by ".TMD".
char* cli_new_data_name(char* to, const char* file);

// The old data kept beside `file`: `file`'s extension replaced by ".OLD".
char* cli_old_name(char* to, const char* file);

// `file`'s base name with its extension replaced by `ext`, in the folder
// `dir` instead of `file`'s own ("" is the current folder).
char* cli_name_in(char* to, const char* file, const char* dir, const char* ext);
