// Internal to the file layer (file_io.cc, stream_io.cc): the file table's
// updates, made while THR_LOCK_open is held.
//
// Built by: runtime/file_io.cc, runtime/stream_io.cc.  Tested by:
// tests/runtime/file_io_test.cc.
#pragma once

#include <pthread.h>

#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

// True when fd has an entry in the table.
inline bool file_table_holds(int fd) {
  return fd >= 0 && static_cast<uint32_t>(fd) < wz_file_limit;
}

// Stores a copy of name (wz_strdup with the caller's flags, so a failed copy
// is reported as out of memory) and the kind in fd's entry, which must be in
// the table.  A name left behind by a descriptor closed outside this layer
// is freed.  False, with the entry unchanged, when the copy failed.
bool file_table_store(int fd, const char* name, file_open_kind kind, wz_flags flags);

// Empties fd's entry when it is in the table and not empty.
void file_table_clear(int fd);
