// Reading a byte range of the data file through a handle's record read
// cache.  The cache's buffer holds the file's bytes from file_pos up to its
// read limit; a range may begin before it, lie in it and run on after it.
// All position arithmetic is done in 64 bits: the cache's positions are
// 32-bit file positions, a caller's may lie beyond them.
#include <algorithm>
#include <cstring>

#include "engine/dyn_block_format.h"
#include "engine/record_cache.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

int _nisam_read_cache(io_cache* cache, uchar* buffer, wz_off_t pos, uint32_t length, int flags) {
  uchar* const start = buffer;
  const uint64_t cache_start = cache->file_pos;
  uint64_t at = static_cast<uint64_t>(pos);
  uint32_t left = length;

  // Before the buffer: straight from the file.
  if (at < cache_start) {
    uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(cache_start - at, left));
    cache->seek_pending = 1;
    if (wz_pread(cache->fd, buffer, part, static_cast<wz_off_t>(at), WZ_ALL_OR_ERROR)) return 1;
    at += part;
    buffer += part;
    left -= part;
    if (!left) return 0;
  }

  // Inside the buffer's valid part: copied.
  const uint64_t valid = static_cast<uint64_t>(cache->read_limit - cache->request_start);
  const uint64_t cache_end = cache_start + valid;
  if (at < cache_end) {
    uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(cache_end - at, left));
    memcpy(buffer, cache->request_start + (at - cache_start), part);
    at += part;
    buffer += part;
    left -= part;
    if (!left) return 0;
  }

  // After it: the cache reads on from here, or a direct read.  A position
  // that no 32-bit cache position reaches is always read directly.
  bool io_error;
  size_t got;
  if ((flags & ISAM_READ_CACHE_CONTINUE) && at <= static_cast<uint64_t>(WZ_MAX_FILE_POS)) {
    if (at == cache_end) {
      cache->read_next = cache->read_limit;
    } else {
      cache->file_pos = static_cast<uint32_t>(at);
      cache->read_next = cache->read_limit = cache->request_start;
      cache->seek_pending = 1;
    }
    if (!cache->read_function(cache, buffer, left)) return 0;
    io_error = cache->error == -1;
    got = io_error ? 0 : static_cast<size_t>(cache->error);
  } else {
    cache->seek_pending = 1;
    got = wz_pread(cache->fd, buffer, left, static_cast<wz_off_t>(at), 0);
    io_error = got == WZ_IO_ERROR;
    if (!io_error && got == left) return 0;
    if (io_error) got = 0;
  }

  // Short.  A block header at the end of the file may be shorter than its
  // 11 bytes: what is missing reads as zeros.
  if (!(flags & ISAM_READ_CACHE_HEADER) || io_error) return 1;
  size_t arrived = static_cast<size_t>(buffer - start) + got;
  if (arrived < ISAM_MIN_HEADER_READ) return 1;
  memset(start + arrived, 0, length - arrived);
  return 0;
}
