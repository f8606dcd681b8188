// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Reading a byte range of the data file through a handle's record read
// cache.
//
// Built by: engine/record_cache.cc.  Tested by:
// tests/engine/record_cache_test.cc.
#pragma once

#include <cstdint>

#include "runtime/wz_base.h"
#include "runtime/wz_iocache.h"

// Reads `length` bytes of the data file at pos into buffer through a
// handle's record read cache: what lies before the cache's buffer and,
// without ISAM_READ_CACHE_CONTINUE, what lies after it is read directly;
// what the buffer holds is copied.  With ISAM_READ_CACHE_CONTINUE the cache
// goes on reading from pos (sequential reads) when pos is a 32-bit file
// position.  0 when the buffer was filled, else 1; a block header
// (ISAM_READ_CACHE_HEADER) that meets the end of the file after at least
// ISAM_MIN_HEADER_READ bytes without an I/O error is filled up with zeros
// and gives 0.
inline constexpr int ISAM_READ_CACHE_CONTINUE = 1;
inline constexpr int ISAM_READ_CACHE_HEADER = 2;
int _nisam_read_cache(io_cache* cache, uchar* buffer, wz_off_t pos, uint32_t length, int flags);
