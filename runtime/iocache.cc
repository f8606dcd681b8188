// I/O cache: set-up, switching, refills, flushes, appends and shared reads.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

uint32_t wz_default_record_cache_size = 65528;

namespace {

constexpr uint64_t kBlockMask = IO_BLOCK_SIZE - 1;

uint64_t block_offset(uint64_t pos) { return pos & kBlockMask; }

// Room left before the 32-bit position bound, or before `end`, from pos.
uint64_t room_before(uint64_t end, uint64_t pos) { return end > pos ? end - pos : 0; }

// Sets write_limit so that the next flush ends on a 4096-byte file block
// (buffer_size less the offset of `pos`, the file position of write_area[0])
// and so that the buffer never reaches past file_end.
void set_write_limit(io_cache* info, uint64_t pos) {
  uint64_t length = info->buffer_size - block_offset(pos);
  uint64_t end = info->kind == IO_READ_APPEND ? WZ_MAX_FILE_POS : info->file_end;
  length = std::min(length, room_before(end, pos));
  info->write_limit = info->write_area + length;
}

void fail_too_large(io_cache* info) {
  errno = EFBIG;
  wz_errno = EFBIG;
  info->error = -1;
}

// Positions the descriptor at file_pos + offset when a seek is pending.  A
// pipe has no position: it is never sought.
bool seek_if_pending(io_cache* info, uint64_t pos) {
  if (!info->seek_pending || info->kind == IO_READ_PIPE) return true;
  if (wz_seek(info->fd, static_cast<wz_off_t>(pos), SEEK_SET, 0) == WZ_POS_ERROR) return false;
  info->seek_pending = 0;
  return true;
}

// A read request on its way: where the caller's bytes go, how many are
// still wanted and how many were handed out.
struct read_request {
  uchar* to;
  size_t count;
  size_t delivered;

  void advance(size_t n) {
    to += n;
    count -= n;
    delivered += n;
  }
};

// Hands out what the read buffer holds: the whole request when it can
// (true), otherwise everything that is left (false).
bool take_buffered(io_cache* info, read_request& req) {
  size_t left = static_cast<size_t>(info->read_limit - info->read_next);
  size_t n = std::min(left, req.count);
  if (n) std::memcpy(req.to, info->read_next, n);
  info->read_next += n;
  req.advance(n);
  return req.count == 0;
}

// Leaves a read cache empty at file position pos.
void empty_read_buffer(io_cache* info, uint64_t pos) {
  info->file_pos = static_cast<uint32_t>(pos);
  info->read_next = info->read_limit = info->buffer;
}

enum class file_read { kDone, kShort, kError };

file_read read_failed(io_cache* info, uint64_t pos) {
  empty_read_buffer(info, pos);
  info->seek_pending = 1;  // where the descriptor stands is not known
  return file_read::kError;
}

// Reads the rest of a request from the file at pos (the position after the
// read buffer), never past `end`: the whole 4096-byte blocks of a large
// request straight into the caller's buffer, then one refill of the cache's
// buffer that ends on a block.  kDone: everything delivered, the cache at
// the refill.  kShort: the file had less; the cache is empty at the
// position after what was delivered.  kError: an I/O error; nothing of the
// failed read reached the caller.
file_read read_blocks(io_cache* info, uint64_t& pos, uint64_t end, read_request& req) {
  if (req.count >= 2 * IO_BLOCK_SIZE - block_offset(pos)) {
    if (pos >= end) {
      empty_read_buffer(info, pos);
      return file_read::kShort;
    }
    uint64_t length = (req.count & ~static_cast<size_t>(kBlockMask)) - block_offset(pos);
    length = std::min(length, room_before(WZ_MAX_FILE_POS, pos));
    if (!seek_if_pending(info, pos)) return read_failed(info, pos);
    size_t got = wz_read(info->fd, req.to, static_cast<size_t>(length), info->flags);
    if (got == WZ_IO_ERROR) return read_failed(info, pos);
    pos += got;
    req.advance(got);
    if (got != length || !req.count) {
      empty_read_buffer(info, pos);
      return req.count ? file_read::kShort : file_read::kDone;
    }
  }
  uint64_t length = std::min<uint64_t>(info->read_size - block_offset(pos), room_before(end, pos));
  if (!length) {
    empty_read_buffer(info, pos);
    return file_read::kShort;
  }
  if (!seek_if_pending(info, pos)) return read_failed(info, pos);
  size_t got = wz_read(info->fd, info->buffer, static_cast<size_t>(length), info->flags);
  if (got == WZ_IO_ERROR) return read_failed(info, pos);
  size_t n = std::min(got, req.count);
  if (n) std::memcpy(req.to, info->buffer, n);
  req.advance(n);
  if (req.count) {
    pos += got;
    empty_read_buffer(info, pos);
    return file_read::kShort;
  }
  info->file_pos = static_cast<uint32_t>(pos);
  info->read_limit = info->buffer + got;
  info->read_next = info->buffer + n;
  return file_read::kDone;
}

uint64_t pos_after_buffer(const io_cache* info) {
  return info->file_pos + static_cast<uint64_t>(info->read_limit - info->buffer);
}

// Where reads stop: the known end of the file; for a pipe only the bound of
// 32-bit positions.
uint64_t read_end(const io_cache* info) {
  return info->kind == IO_READ_PIPE ? WZ_MAX_FILE_POS : info->file_end;
}

// A write cache turned to reading keeps its unflushed bytes in the buffer
// as data to read: [write_area, write_next) then stays "dirty" under the
// read kind.  Writes them at file_pos, leaving the buffer as it is.
int write_back(io_cache* info) {
  if (info->write_next <= info->write_area) return 0;
  if (info->fd < 0 && real_open_cached_file(info)) {
    info->error = -1;
    return -1;
  }
  size_t length = static_cast<size_t>(info->write_next - info->write_area);
  if (wz_pwrite(info->fd, info->write_area, length, info->file_pos, info->flags | WZ_ALL_OR_ERROR)) {
    info->error = -1;
    return -1;
  }
  info->write_next = info->write_area;
  info->flush_count++;
  return 0;
}

// Copies bytes that fit after write_next into the write buffer.
void put_in_buffer(io_cache* info, const uchar* buffer, size_t count) {
  if (count) std::memcpy(info->write_next, buffer, count);
  info->write_next += count;
}

// Takes a write that does not fit what is left of the write buffer: fills
// the buffer, flushes it, writes the whole 4096-byte blocks of the rest
// straight to the file and buffers the tail.  A writer's blocks go to
// file_pos through the descriptor's position; the appender (who holds
// append_lock) writes them at the end of the file, which after the flush
// is file_end.  Returns 0; 1 when the flush failed; -1 when the blocks
// could not be written.
int spill(io_cache* info, const uchar* buffer, size_t count, bool append) {
  size_t rest = static_cast<size_t>(info->write_limit - info->write_next);
  put_in_buffer(info, buffer, rest);
  buffer += rest;
  count -= rest;
  if (wz_b_flush_io_cache(info, append ? 0 : 1)) return 1;
  if (count >= IO_BLOCK_SIZE) {
    size_t length = count & ~static_cast<size_t>(kBlockMask);
    wz_flags flags = info->flags | WZ_ALL_OR_ERROR;
    if (append) {
      if (wz_pwrite(info->fd, buffer, length, info->file_end, flags)) {
        info->error = -1;
        return -1;
      }
      info->file_end = static_cast<uint32_t>(info->file_end + length);
      set_write_limit(info, info->file_end);
    } else {
      if (!seek_if_pending(info, info->file_pos) || wz_write(info->fd, buffer, length, flags)) {
        info->seek_pending = 1;
        info->error = -1;
        return -1;
      }
      info->file_pos = static_cast<uint32_t>(info->file_pos + length);
      set_write_limit(info, info->file_pos);
    }
    buffer += length;
    count -= length;
  }
  put_in_buffer(info, buffer, count);
  return 0;
}

}  // namespace

int init_io_cache(io_cache* info, int fd, size_t cachesize, io_cache_type type,
                  uint32_t seek_offset, bool use_async_io, wz_flags flags) {
  std::memset(info, 0, sizeof(*info));
  info->fd = fd;
  info->file_pos = seek_offset;
  info->seek_pending = fd >= 0;

  if (!cachesize && !(cachesize = wz_default_record_cache_size)) return 1;
  const uint64_t min_cache = use_async_io ? IO_MIN_ASYNC_CACHE : IO_MIN_CACHE;

  uint64_t end_of_file = IO_END_UNKNOWN;
  uint64_t size = cachesize;
  if ((type == IO_READ || type == IO_READ_APPEND) && !(flags & WZ_NO_SIZE_CHECK)) {
    wz_off_t end = wz_seek(fd, 0, SEEK_END, 0);
    if (end != WZ_POS_ERROR) {
      end_of_file = std::clamp<uint64_t>(static_cast<uint64_t>(end), seek_offset, WZ_MAX_FILE_POS);
      size = std::min<uint64_t>(size, end_of_file - seek_offset + IO_MIN_CACHE - 1);
    }
  }
  flags &= ~WZ_NO_SIZE_CHECK;

  if (type != IO_NET_READ && type != IO_NET_WRITE) {
    // Largest size the 32-bit buffer_size (doubled for the append area) holds.
    const uint64_t max_size = (0x7FFFFFFFull / min_cache) * min_cache;
    for (;;) {
      size = std::clamp((size + min_cache - 1) / min_cache * min_cache, min_cache, max_size);
      uint64_t bytes = type == IO_READ_APPEND ? size * 2 : size;
      wz_flags alloc_flags = (flags & WZ_FATAL) | (size == min_cache ? WZ_REPORT & flags : 0);
      if ((info->buffer = static_cast<uchar*>(wz_malloc(static_cast<size_t>(bytes), alloc_flags))))
        break;
      if (size == min_cache) return 2;
      // Three quarters of two or three units rounds back up to the same
      // size: step down by one unit at least, or the loop never ends.
      size = std::min(size * 3 / 4, size - min_cache);
    }
    info->write_area = type == IO_READ_APPEND ? info->buffer + size : info->buffer;
    info->owns_buffer = 1;
  }

  info->buffer_size = info->read_size = static_cast<uint32_t>(size);
  info->flags = flags & ~(WZ_FAIL_SHORT_IO | WZ_ALL_OR_ERROR);
  info->request_start = info->read_next = info->write_next = info->buffer;
  info->kind = type;
  info->file_end = static_cast<uint32_t>(end_of_file);

  if (type == IO_READ_APPEND) {
    info->append_read_next = info->write_next = info->write_area;
    info->write_limit = info->write_area + size;
    pthread_mutex_init(&info->append_lock, nullptr);
  }
  if (type == IO_WRITE)
    set_write_limit(info, seek_offset);
  else
    info->read_limit = info->buffer;
  info->error = 0;
  init_functions(info);
  return 0;
}

void init_functions(io_cache* info) {
  switch (info->kind) {
    case IO_READ_APPEND:
      info->read_function = _wz_b_seq_read;
      info->write_function = nullptr;
      break;
    case IO_NET_READ:
    case IO_NET_WRITE:
      break;  // the caller supplies the operations
    default:
      info->read_function = info->share ? _wz_b_read_r : _wz_b_read;
      info->write_function = _wz_b_write;
      break;
  }
  if (info->kind == IO_WRITE) {
    info->current_next = &info->write_next;
    info->current_limit = &info->write_limit;
  } else {
    info->current_next = &info->read_next;
    info->current_limit = &info->read_limit;
  }
}

int reinit_io_cache(io_cache* info, io_cache_type type, uint32_t seek_offset,
                    bool /*use_async_io*/, bool clear_cache) {
  const uint64_t current = static_cast<uint64_t>(wz_b_tell(info));
  if (!clear_cache && seek_offset >= info->file_pos && seek_offset <= current) {
    // The new position lies in what the buffer holds: keep it.  A write
    // position moved back over unwritten bytes would drop those behind it:
    // they go to the file first.
    if (type == IO_WRITE && info->kind != IO_READ_APPEND &&
        info->write_next > info->request_start + (seek_offset - info->file_pos) &&
        write_back(info))
      return 1;
    if (type == IO_READ && info->kind == IO_WRITE) {
      info->read_limit = info->write_next;
      info->file_end = static_cast<uint32_t>(current);
      info->seek_pending = 1;
    } else if (type == IO_WRITE) {
      if (info->kind == IO_READ) {
        info->write_limit = info->write_area + info->buffer_size;
        info->seek_pending = 1;
      }
      info->file_end = IO_END_UNKNOWN;
    }
    uchar* next = info->request_start + (seek_offset - info->file_pos);
    if (type == IO_WRITE)
      info->write_next = next;
    else
      info->read_next = next;
    if (type == IO_WRITE) {
      // Never let the kept buffer grow past the 32-bit position bound.
      uint64_t room = room_before(WZ_MAX_FILE_POS, info->file_pos);
      if (static_cast<uint64_t>(info->write_limit - info->write_area) > room)
        info->write_limit = info->write_area + room;
    }
  } else {
    if (info->kind == IO_WRITE && type == IO_READ) info->file_end = static_cast<uint32_t>(current);
    if (!clear_cache && wz_b_flush_io_cache(info, 1)) return 1;
    info->seek_pending = 1;
    info->file_pos = seek_offset;
    info->write_next = info->read_next = info->request_start = info->buffer;
    info->kind = type;
    if (type == IO_WRITE) {
      info->file_end = IO_END_UNKNOWN;
      set_write_limit(info, seek_offset);
    } else {
      info->read_limit = info->buffer;
    }
  }
  info->error = 0;
  info->kind = type;
  init_functions(info);
  return 0;
}

int _wz_b_read(io_cache* info, uchar* buffer, size_t count) {
  read_request req{buffer, count, 0};
  if (take_buffered(info, req)) return 0;
  uint64_t pos = pos_after_buffer(info);
  if (pos >= read_end(info)) {
    // At the end nothing moves: a write cache turned to reading still holds
    // its unflushed bytes here, and they must stay at file_pos.
    info->error = static_cast<int64_t>(req.delivered);
    return 1;
  }
  switch (read_blocks(info, pos, read_end(info), req)) {
    case file_read::kDone:
      return 0;
    case file_read::kShort:
      info->error = static_cast<int64_t>(req.delivered);
      return 1;
    case file_read::kError:
      break;
  }
  info->error = -1;
  return 1;
}

void init_io_cache_share(io_cache* info, io_cache_share* share, int readers) {
  pthread_mutex_init(&share->share_lock, nullptr);
  pthread_cond_init(&share->share_cond, nullptr);
  share->waiting = share->readers = readers - 1;
  share->active = nullptr;
  share->rounds = 0;
  share->pos = 0;
  share->length = 0;
  info->share = share;
  info->read_function = _wz_b_read_r;
  info->current_next = info->current_limit = nullptr;
}

void remove_io_thread(io_cache* info) {
  io_cache_share* share = info->share;
  wz_mutex_guard lock(&share->share_lock);
  share->readers--;
  // When every other reader already waits at the boundary, the one that
  // leaves was the one expected to read: a negative count tells a sleeper
  // to read in its place.
  if (share->waiting-- == 0) pthread_cond_broadcast(&share->share_cond);
}

namespace {

// The read of one round, done by its last reader under share_lock.
void shared_refill(io_cache* info, io_cache_share* share, uint64_t pos, uint64_t length) {
  share->waiting = share->readers;
  share->active = info;
  int64_t got = -1;
  if (seek_if_pending(info, pos)) {
    size_t n = wz_read(info->fd, info->buffer, static_cast<size_t>(length), info->flags);
    if (n == WZ_IO_ERROR)
      info->seek_pending = 1;
    else
      got = static_cast<int64_t>(n);
  }
  share->pos = static_cast<uint32_t>(pos);
  share->length = got;
  share->rounds++;
  pthread_cond_broadcast(&share->share_cond);
}

}  // namespace

int _wz_b_read_r(io_cache* info, uchar* buffer, size_t count) {
  read_request req{buffer, count, 0};
  if (take_buffered(info, req)) return 0;
  io_cache_share* share = info->share;

  while (req.count) {
    uint64_t pos = pos_after_buffer(info);
    // Every reader computes the same length from the same position: the
    // buffer ends on a 4096-byte block.
    uint64_t length =
        std::min<uint64_t>(info->read_size - block_offset(pos), room_before(read_end(info), pos));
    if (length == 0) {
      info->error = static_cast<int64_t>(req.delivered);
      return 1;
    }

    int64_t got;
    {
      wz_mutex_guard lock(&share->share_lock);
      if (share->waiting == 0) {
        shared_refill(info, share, pos, length);
      } else {
        share->waiting--;
        const uint32_t round = share->rounds;
        while (share->rounds == round) {
          if (share->waiting < 0) {  // the reader expected last has left
            shared_refill(info, share, pos, length);
            break;
          }
          pthread_cond_wait(&share->share_cond, &share->share_lock);
        }
      }
      got = share->length;
      info->file_pos = share->pos;
    }

    info->read_limit = info->buffer + std::max<int64_t>(got, 0);
    info->read_next = info->buffer;
    info->seek_pending = 0;
    if (got <= 0) {
      info->error = got < 0 ? -1 : static_cast<int64_t>(req.delivered);
      return 1;
    }
    take_buffered(info, req);
  }
  return 0;
}

int _wz_b_seq_read(io_cache* info, uchar* buffer, size_t count) {
  read_request req{buffer, count, 0};
  if (take_buffered(info, req)) return 0;

  wz_mutex_guard lock(&info->append_lock);
  uint64_t pos = pos_after_buffer(info);
  if (pos < info->file_end) {
    // The appender may have moved the descriptor: always position it.
    info->seek_pending = 1;
    file_read result = read_blocks(info, pos, info->file_end, req);
    if (result != file_read::kShort) {
      if (result == file_read::kError) info->error = -1;
      return result == file_read::kError;
    }
  }

  // The rest comes from the append area: hand out what is wanted and take
  // the remainder over into the read buffer.
  size_t in_append = static_cast<size_t>(info->write_next - info->append_read_next);
  size_t part = std::min(req.count, in_append);
  if (part) std::memcpy(req.to, info->append_read_next, part);
  req.advance(part);
  size_t transfer = in_append - part;
  if (transfer) std::memcpy(info->buffer, info->append_read_next + part, transfer);
  info->read_next = info->buffer;
  info->read_limit = info->buffer + transfer;
  info->append_read_next = info->write_next;
  info->file_pos = static_cast<uint32_t>(pos + part);
  info->file_end = static_cast<uint32_t>(info->file_end + in_append);
  if (!req.count) return 0;
  info->error = static_cast<int64_t>(req.delivered);
  return 1;
}

int _wz_b_get(io_cache* info) {
  uchar byte;
  if (info->before_read) info->before_read(info);
  if (!info->read_function || info->read_function(info, &byte, 1)) return WZ_B_EOF;
  if (info->after_read) info->after_read(info);
  return byte;
}

int _wz_b_write(io_cache* info, const uchar* buffer, size_t count) {
  const uint64_t start = static_cast<uint64_t>(wz_b_tell(info));
  if (start + count > info->file_end) {
    fail_too_large(info);
    return -1;
  }
  if (count > static_cast<size_t>(info->write_limit - info->write_next))
    return spill(info, buffer, count, false);
  put_in_buffer(info, buffer, count);
  return 0;
}

int wz_b_append(io_cache* info, const uchar* buffer, size_t count) {
  wz_mutex_guard lock(&info->append_lock);
  const uint64_t pending = static_cast<uint64_t>(info->write_next - info->append_read_next);
  if (info->file_end + pending + count > WZ_MAX_FILE_POS) {
    fail_too_large(info);
    return -1;
  }
  if (count > static_cast<size_t>(info->write_limit - info->write_next))
    return spill(info, buffer, count, true);
  put_in_buffer(info, buffer, count);
  return 0;
}

int wz_b_safe_write(io_cache* info, const uchar* buffer, size_t count) {
  if (info->kind == IO_READ_APPEND) return wz_b_append(info, buffer, count);
  return wz_b_write(info, buffer, count);
}

int wz_block_write(io_cache* info, const uchar* buffer, size_t count, uint32_t pos) {
  int error = 0;
  uint64_t at = pos;
  if (at < info->file_pos) {
    // The part before the buffer goes straight to the file.
    size_t length = static_cast<size_t>(std::min<uint64_t>(count, info->file_pos - at));
    if (wz_pwrite(info->fd, buffer, length, static_cast<wz_off_t>(at),
                  info->flags | WZ_ALL_OR_ERROR)) {
      info->error = -1;
      error = -1;
    }
    if (length == count) return error;
    buffer += length;
    count -= length;
    at += length;
  }
  const uint64_t written_end = info->file_pos + static_cast<uint64_t>(info->write_next - info->buffer);
  const uint64_t limit_end = info->file_pos + static_cast<uint64_t>(info->write_limit - info->buffer);
  if (at <= written_end && at < limit_end) {
    // Into the buffer, over or right after what it holds: no gap of stale
    // bytes can open between write_next and the copy.
    size_t length = static_cast<size_t>(std::min<uint64_t>(count, limit_end - at));
    uchar* to = info->buffer + (at - info->file_pos);
    std::memcpy(to, buffer, length);
    if (to + length > info->write_next) info->write_next = to + length;
    buffer += length;
    count -= length;
    at += length;
  }
  if (count) {
    if (at == static_cast<uint64_t>(wz_b_tell(info))) {
      if (_wz_b_write(info, buffer, count)) error = -1;
    } else if (at + count > WZ_MAX_FILE_POS) {
      fail_too_large(info);
      error = -1;
    } else if (wz_pwrite(info->fd, buffer, count, static_cast<wz_off_t>(at),
                         info->flags | WZ_ALL_OR_ERROR)) {
      // Beyond the buffered data and not continuing it: at its own place.
      info->error = -1;
      error = -1;
    }
  }
  return error;
}

int wz_b_flush_io_cache(io_cache* info, int need_append_lock) {
  if (info->kind != IO_WRITE && info->kind != IO_READ_APPEND) return write_back(info);
  const bool append = info->kind == IO_READ_APPEND;
  if (!append) need_append_lock = 0;
  if (info->fd < 0 && real_open_cached_file(info)) {
    info->error = -1;
    return -1;
  }
  std::optional<wz_mutex_guard> lock;
  if (need_append_lock) lock.emplace(&info->append_lock);
  const size_t length = static_cast<size_t>(info->write_next - info->write_area);
  if (!length) return 0;
  size_t result;
  if (!append) {
    if (!seek_if_pending(info, info->file_pos)) {
      info->error = -1;
      return -1;
    }
    uint64_t pos = info->file_pos;
    info->file_pos = static_cast<uint32_t>(pos + length);
    set_write_limit(info, pos + length);
    result = wz_write(info->fd, info->write_area, length, info->flags | WZ_ALL_OR_ERROR);
    if (pos + length > info->file_end) info->file_end = static_cast<uint32_t>(pos + length);
  } else {
    // The append area holds the file's last bytes: those the reader took
    // over already count in file_end.  Written at their place, whatever
    // the reader did to the descriptor's position.
    uint64_t pos = info->file_end - static_cast<uint64_t>(info->append_read_next - info->write_area);
    set_write_limit(info, pos + length);
    result = wz_pwrite(info->fd, info->write_area, length, static_cast<wz_off_t>(pos),
                       info->flags | WZ_ALL_OR_ERROR);
    info->file_end = static_cast<uint32_t>(info->file_end + (info->write_next - info->append_read_next));
  }
  // The append kind's reader keeps its byte count in `error`; a successful
  // flush from the appender's side leaves it alone.
  if (result)
    info->error = -1;
  else if (!append)
    info->error = 0;
  if (result && !append) info->seek_pending = 1;
  info->write_next = info->append_read_next = info->write_area;
  info->flush_count++;
  return result ? -1 : 0;
}

int end_io_cache(io_cache* info) {
  int error = 0;
  if (info->share) {
    pthread_cond_destroy(&info->share->share_cond);
    pthread_mutex_destroy(&info->share->share_lock);
    info->share = nullptr;
  }
  if (io_cache_callback before_close = info->before_close) {
    info->before_close = nullptr;
    before_close(info);
  }
  if (info->owns_buffer) {
    if (info->fd >= 0) error = wz_b_flush_io_cache(info, 1);
    wz_no_flags_free(info->buffer);
    info->owns_buffer = 0;
    info->buffer = info->request_start = info->write_area = info->append_read_next = nullptr;
    info->read_next = info->read_limit = info->write_next = info->write_limit = nullptr;
    if (info->kind == IO_READ_APPEND) {
      info->kind = IO_READ;
      pthread_mutex_destroy(&info->append_lock);
    }
  }
  return error;
}
