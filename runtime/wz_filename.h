// File names and directory names.
//
// Names live in caller buffers of WZ_NAME_LEN (1024) bytes: at most 1023
// characters and a NUL.  "/" separates directories; a prefix up to and
// including the last ":" is a device part.  A directory name in internal
// form always ends with "/".  These functions never allocate.
#pragma once

#include <cstddef>

#include "runtime/wz_base.h"

// Length of the directory part of name: up to and including the last "/"
// after the last ":", or up to and including that ":"; 0 when neither.
size_t dirname_length(const char* name);
// Copies the directory part of name through convert_dirname; returns its
// length in the source.
size_t dirname_part(char* to, const char* name);
// Copies name (up to end, or all of it when end is null), at most 1022
// characters, and appends "/" unless the copy is empty or ends in "/" or
// ":"; returns the copy's NUL.
char* convert_dirname(char* to, const char* from, const char* from_end);
// The name with its directory part in internal form; to may be name's own
// buffer.  Returns to.
char* intern_filename(char* to, const char* from);
