// Internal to the engine; programs do not use it.
// Writing operations-log entries (layout in engine/log_format.h).  Starting
// and stopping the log is nisam_log (engine/nisam.h).
//
// Callers write entries only while nisam_log_file >= 0; writing never
// changes wz_errno.
//
// Built by: engine/log.cc.  Tested by: tests/engine/log_test.cc.
#pragma once

#include <cstdint>

#include "engine/nisam.h"

// An open entry: the name (the share's unique_name) and its length.
void _nisam_log(int command, isam_info* info, const char* name, uint32_t length);
// An entry whose arguments are given as bytes: the u32 of an extra or
// delete entry (4 bytes, little-endian), none for close.  A close entry is
// written after the share may have been freed (info->share is then null):
// it may use only the handle's own fields.
void _nisam_log_command(int command, isam_info* info, const uchar* argument, uint32_t length,
                        int result);
// A write or update entry: the row's data-file position, the record and
// the data of its blobs (measured with _calc_total_blob_length, found
// through the record's blob slots).  A blob that cannot be found is logged
// as zeros, and the entry's result becomes 22 when it was 0.
void _nisam_log_record(int command, isam_info* info, const uchar* record, wz_off_t pos,
                       int result);
