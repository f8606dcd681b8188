// I/O cache: a buffer in front of one file descriptor for sequential
// reading or writing, and cached temporary files.
//
// Users move bytes through the buffer themselves with the inline helpers
// below (wz_b_read, wz_b_write, wz_b_get) and reach the cache's
// read_function / write_function only at a buffer boundary.  Those refill
// and flush the buffer so that every buffer boundary falls on a 4096-byte
// file block: a refill reads read_size - (position % 4096) bytes, a write
// cache's write_limit is shortened by (position % 4096).  Reads of at least
// 8192 - (position % 4096) bytes and writes of at least 4096 bytes beyond a
// full buffer bypass the buffer in whole 4096-byte multiples.
//
// Invariants:
//   * The position of the next byte a user reads or writes is
//     file_pos + (*current_next - request_start) (wz_b_tell).
//   * file_pos and file_end are 32-bit file positions; every sum on them is
//     done in 64 bits.  A cache never reads beyond 4 GiB - 1 (WZ_MAX_FILE_POS)
//     and a write that would carry the file past it fails with EFBIG.
//   * After a failed operation `error` holds the bytes delivered before the
//     failure (0 .. n-1) or -1 after an I/O error; bytes of a failed system
//     read are never copied to the caller.
//   * A plain cache belongs to one thread and takes no lock.  Kind
//     IO_READ_APPEND guards its append area with append_lock; shared readers
//     synchronise through their io_cache_share.
//
// Built by: runtime/iocache.cc, runtime/iocache_temp.cc.  Tested by:
// tests/runtime/iocache_test.cc.
#pragma once

#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/wz_base.h"

// The `kind` of a cache.
enum io_cache_type : int {
  IO_READ = 0,         // read a file
  IO_WRITE = 1,        // write a file
  IO_READ_APPEND = 2,  // read a file that a writer appends to (wz_b_append)
  IO_READ_PIPE = 3,    // read a pipe: the end of the data is not known
  IO_NET_READ = 4,     // no buffer, no operations: the caller supplies them
  IO_NET_WRITE = 5,    // no buffer, no operations: the caller supplies them
};

// File block that refills and flushes are aligned to.
inline constexpr uint32_t IO_BLOCK_SIZE = 4096;
// Smallest buffer, and the unit buffer sizes are rounded up to.
inline constexpr uint32_t IO_MIN_CACHE = 8192;
inline constexpr uint32_t IO_MIN_ASYNC_CACHE = 16384;
// file_end of a cache whose file end is not known.
inline constexpr uint32_t IO_END_UNKNOWN = 0xFFFFFFFFu;
// What _wz_b_get / wz_b_get return at the end of the data or on an error.
inline constexpr int WZ_B_EOF = INT_MIN;

struct io_cache;

// Several caches reading one file through one common buffer.  Each reader
// has its own io_cache (a copy of the one given to init_io_cache_share) with
// the same buffer and descriptor; in each round the last reader to arrive
// at the buffer boundary reads, the others sleep until that read is done.
struct io_cache_share {
  pthread_mutex_t share_lock;
  pthread_cond_t share_cond;
  int waiting;       // readers still to arrive in this round, less one
  int readers;       // number of readers less one
  io_cache* active;  // the cache that performed the last read
  // Outcome of the last read, kept here so that a reader woken after the
  // reader that did it has gone never reaches into that reader's cache.
  uint32_t rounds;   // reads done so far
  uint32_t pos;      // file position of the buffer's first byte
  int64_t length;    // bytes the read brought, -1 after an I/O error
};

using io_cache_read_fn = int (*)(io_cache* info, uchar* buffer, size_t count);
using io_cache_write_fn = int (*)(io_cache* info, const uchar* buffer, size_t count);
using io_cache_callback = void (*)(io_cache* info);

struct io_cache {
  uint32_t file_pos;        // file position of buffer[0]
  uint32_t file_end;        // end of the file as far as known, IO_END_UNKNOWN if not
  uchar* read_next;         // next byte to read
  uchar* read_limit;        // end of the valid data in the buffer
  uchar* buffer;            // buffer_size bytes; twice that for IO_READ_APPEND
  uchar* request_start;     // where the buffer's data begins (= buffer)
  uchar* write_area;        // what a flush writes from: buffer, or the append area
  uchar* append_read_next;  // IO_READ_APPEND: first append byte not taken by the reader
  uchar* write_next;        // next free byte
  uchar* write_limit;       // end of the writable part of the buffer
  uchar** current_next;     // &write_next for IO_WRITE, &read_next otherwise
  uchar** current_limit;    // &write_limit for IO_WRITE, &read_limit otherwise
  pthread_mutex_t append_lock;  // IO_READ_APPEND: guards the append area
  io_cache_share* share;        // shared readers, or null
  io_cache_read_fn read_function;    // refill (called by the inline read)
  io_cache_write_fn write_function;  // flush (called by the inline write)
  io_cache_type kind;
  io_cache_callback before_read, after_read, before_close;
  uint32_t flush_count;     // buffer writes to the file
  void* callback_arg;
  char* temp_name;          // cached temporary file: unused, null
  char* temp_dir;           // cached temporary file: directory (owned copy) or null
  char* temp_prefix;        // cached temporary file: name prefix (owned copy) or null
  int fd;                   // -1 while a cached temporary file is not created
  int seek_pending;         // position the descriptor at file_pos before the next transfer
  int64_t error;            // after a failure: bytes delivered, or -1 for an I/O error
  uint32_t buffer_size;
  uint32_t read_size;       // bytes a refill reads (= buffer_size)
  wz_flags flags;           // for the cache's own reads and writes
  uint8_t owns_buffer;      // 1: end_io_cache frees the buffer
};

// Buffer size taken when init_io_cache is given 0.
extern uint32_t wz_default_record_cache_size;
// Temporary files made by create_temp_file; guarded by THR_LOCK_open.
extern uint32_t wz_tmp_file_created;

// Sets a cache up over fd (or -1 for a file created on the first flush) with
// buffer[0] at file position seek_offset.  cachesize 0 takes
// wz_default_record_cache_size; the buffer is a multiple of 8192 (16384 with
// use_async_io).  Read kinds without WZ_NO_SIZE_CHECK find the file's end
// and take no more buffer than the rest of the file plus 8191.  Returns 0;
// 1 when no size was given and the default is 0; 2 when no buffer could be
// allocated even at the minimum size.
int init_io_cache(io_cache* info, int fd, size_t cachesize, io_cache_type type,
                  uint32_t seek_offset, bool use_async_io, wz_flags flags);
// Switches a cache to another kind at another position without
// reallocating.  A position between file_pos and the current position keeps
// the buffer (so a write cache turned to reading reads its unflushed bytes
// back); otherwise pending writes are flushed first, unless clear_cache
// drops them.  Returns 0, or 1 when the flush failed.
int reinit_io_cache(io_cache* info, io_cache_type type, uint32_t seek_offset,
                    bool use_async_io, bool clear_cache);
// Chooses read_function / write_function by kind and points current_next /
// current_limit at the write pair (IO_WRITE) or the read pair.
void init_functions(io_cache* info);

// The refill operations: 0 when all count bytes were delivered, else 1 with
// `error` set.  _wz_b_read serves IO_READ, IO_WRITE and IO_READ_PIPE,
// _wz_b_read_r caches with a share, _wz_b_seq_read IO_READ_APPEND.
int _wz_b_read(io_cache* info, uchar* buffer, size_t count);
int _wz_b_read_r(io_cache* info, uchar* buffer, size_t count);
int _wz_b_seq_read(io_cache* info, uchar* buffer, size_t count);
// The next byte (0..255), or WZ_B_EOF at the end or on an error.
int _wz_b_get(io_cache* info);
// The flush operation: fills the buffer, flushes it and writes whole 4096-
// byte blocks of the rest straight to the file.  0; 1 when the flush failed;
// -1 when a direct write failed or the write would pass file_end (EFBIG).
int _wz_b_write(io_cache* info, const uchar* buffer, size_t count);
// IO_READ_APPEND: appends under append_lock.  0, 1 (flush failed) or -1.
int wz_b_append(io_cache* info, const uchar* buffer, size_t count);
// wz_b_append for IO_READ_APPEND, the inline write otherwise.
int wz_b_safe_write(io_cache* info, const uchar* buffer, size_t count);
// Writes count bytes at file position pos of a write cache while keeping
// the buffer consistent: data before the buffer goes straight to the file,
// data inside the buffered range into the buffer, data continuing the
// cache's end through _wz_b_write, and anything else straight to the file
// at its own position.  0, or -1.
int wz_block_write(io_cache* info, const uchar* buffer, size_t count, uint32_t pos);
// Writes what is pending (kinds IO_WRITE and IO_READ_APPEND).  A cache
// without descriptor first creates its temporary file.  need_append_lock
// counts for IO_READ_APPEND only.  0, or -1 (error -1).
int wz_b_flush_io_cache(io_cache* info, int need_append_lock);
// Flushes and frees an owned buffer; a second call does nothing.  0, or the
// flush's -1.
int end_io_cache(io_cache* info);

// Turns info into the first of readers caches sharing its buffer; give each
// other reader a copy of *info made after this call.  Only one of them may
// own the buffer and call end_io_cache, after every reader is done or has
// left with remove_io_thread.  A shared reader has no current pointers:
// wz_b_tell does not apply to it.
void init_io_cache_share(io_cache* info, io_cache_share* share, int readers);
// A reader leaves the share for good.
void remove_io_thread(io_cache* info);

// Sets up a write cache whose temporary file in dir (null: TMPDIR, else
// /var/tmp/) with the given prefix (null: "tmp.") is created at the first
// flush and removed from the directory at once.  0, or 1.
int open_cached_file(io_cache* info, const char* dir, const char* prefix, size_t cachesize,
                     wz_flags flags);
// Creates the temporary file of a cached file.  0, or 1.
int real_open_cached_file(io_cache* info);
// Ends a cached temporary file; data still in the buffer is dropped.
void close_cached_file(io_cache* info);
// Creates and opens a uniquely named file (mode 0600) in dir (null: TMPDIR,
// else /var/tmp/) named prefix (null: "tmp.", cut to 23 characters) plus six
// unique characters; its name is left in to (WZ_NAME_LEN bytes).  mode is
// ignored.  Returns the descriptor, or -1 (wz_errno WZ_ENAMETOOLONG when
// directory and prefix exceed 1022 characters).
int create_temp_file(char* to, const char* dir, const char* prefix, int mode, wz_flags flags);

// ---------------------------------------------------------------------------
// Inline access between buffer boundaries.

// Reads count bytes; 0, or non-zero with `error` = bytes delivered or -1.
inline int wz_b_read(io_cache* info, uchar* buffer, size_t count) {
  if (static_cast<size_t>(info->read_limit - info->read_next) >= count) {
    if (count) {
      std::memcpy(buffer, info->read_next, count);
      info->read_next += count;
    }
    return 0;
  }
  return info->read_function(info, buffer, count);
}

// Writes count bytes; 0, or non-zero with `error` -1.
inline int wz_b_write(io_cache* info, const uchar* buffer, size_t count) {
  if (static_cast<size_t>(info->write_limit - info->write_next) >= count) {
    if (count) {
      std::memcpy(info->write_next, buffer, count);
      info->write_next += count;
    }
    return 0;
  }
  return info->write_function(info, buffer, count);
}

// The next byte (0..255), or WZ_B_EOF.
inline int wz_b_get(io_cache* info) {
  if (info->read_next != info->read_limit) return *info->read_next++;
  return _wz_b_get(info);
}

// File position of the next byte the user reads or writes.
inline wz_off_t wz_b_tell(const io_cache* info) {
  return static_cast<wz_off_t>(info->file_pos) + (*info->current_next - info->request_start);
}
