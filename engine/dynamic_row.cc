// The row operations of dynamic-row tables, as setup_functions installs
// them: rows are packed (engine/dynamic_row_format.h) and stored as block
// chains (engine/dyn_block_format.h, placement in engine/dyn_block.cc).
//
// Rows without blobs are packed into the handle's row buffer, which open
// made with ISAM_BLOCK_ROOM_BEFORE bytes in front and room for a block's
// tail behind; rows with blobs into a buffer of their own of the same
// shape, since the record's blobs may live in the row buffer.  Reads take
// a chain into the row buffer (grown for rows with blobs) and unpack it
// there; every length a header gives is checked against that buffer and
// the data file before anything is read.
#include <algorithm>
#include <cstring>

#include "engine/blob.h"
#include "engine/dyn_block.h"
#include "engine/dyn_block_format.h"
#include "engine/dynamic_row.h"
#include "engine/dynamic_row_format.h"
#include "engine/nisam.h"
#include "engine/record_cache.h"
#include "engine/table_lock.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

// The row buffer of a table with blobs: the row this far into the
// allocation, and this many bytes more in all.
constexpr size_t kBlobRowOffset = 8;
constexpr size_t kBlobRowSlack = 70;
// A packing buffer: the row's room in front and behind, and the table's
// longest packed row besides its blobs.
constexpr size_t kPackRoom = ISAM_BLOCK_ROOM_BEFORE + ISAM_BLOCK_ROOM_AFTER;
// Pieces of a comparison with the file, aligned on file blocks after the
// first.
constexpr uint32_t kCompareChunk = 8192;
constexpr uint32_t kCompareAlign = 4096;

bool write_cache_on(const isam_info* info) { return info->opt_flag & ISAM_OPT_WRITE_CACHE; }

// 127 for a block that cannot be followed, 134 for a deleted block or one
// out of sequence; a failed header read keeps its error.
void note_bad_block(uint32_t bits) {
  if (bits & (ISAM_BLOCK_ERROR | ISAM_BLOCK_FATAL_ERROR)) {
    if (wz_errno == 0) wz_errno = ISAM_E_DATA_CRASHED;
  } else {
    wz_errno = ISAM_E_ROW_DELETED;
  }
}

// Whether a block of a row that still misses `left` bytes can be read into
// the row: it holds some data, no more than is missing, and all of it
// inside the data file.  False with 127 otherwise.
bool block_data_fits(const isam_info* info, const dyn_block_info& block, uint32_t left) {
  if (block.data_length != 0 && block.data_length <= left &&
      static_cast<uint64_t>(block.data_pos) + block.data_length <=
          info->share->state.data_file_length)
    return true;
  wz_errno = ISAM_E_DATA_CRASHED;
  return false;
}

// Makes room for a row of row_length bytes read from a first block: the
// row buffer, or null with wz_errno.
uchar* row_room(isam_info* info, uint32_t row_length) {
  const isam_share* share = info->share;
  if (row_length > share->base.max_packed_length || row_length >= ISAM_MAX_DYN_ROW_LENGTH) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return nullptr;
  }
  if (share->base.blobs) return fix_rec_buff_for_blob(info, row_length);
  if (row_length > share->base.packed_record_length) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return nullptr;
  }
  return info->row_buffer;
}

}  // namespace

uchar* _nisam_pack_buffer(isam_info* info, const uchar* record) {
  const uint64_t blob_length = _calc_total_blob_length(info, record);
  if (blob_length >= ISAM_MAX_DYN_ROW_LENGTH) {
    wz_errno = ISAM_E_DATA_FULL;
    return nullptr;
  }
  size_t size =
      static_cast<size_t>(blob_length) + info->share->base.packed_record_length + kPackRoom;
  auto* buffer = static_cast<uchar*>(wz_malloc(size, 0));
  if (!buffer) wz_errno = ISAM_E_OUT_OF_MEMORY;
  return buffer;
}

uchar* fix_rec_buff_for_blob(isam_info* info, uint64_t length) {
  const uint64_t size = length + kBlobRowSlack;
  if (size > info->row_buffer_length ||
      info->row_buffer != info->row_alloc + kBlobRowOffset) {
    if (size > info->row_buffer_length) {
      auto* bigger = static_cast<uchar*>(wz_malloc(static_cast<size_t>(size), 0));
      if (!bigger) {
        wz_errno = ISAM_E_OUT_OF_MEMORY;
        return nullptr;
      }
      wz_no_flags_free(info->row_alloc);
      info->row_alloc = bigger;
      info->row_buffer_length = static_cast<uint32_t>(size);
    }
    info->row_buffer = info->row_alloc + kBlobRowOffset;
  }
  return info->row_buffer;
}

int _nisam_cmp_buffer(int fd, const uchar* buffer, wz_off_t pos, uint64_t length) {
  uchar piece[kCompareChunk];
  uint64_t next = kCompareChunk - static_cast<uint64_t>(pos) % kCompareAlign;
  while (length > 0) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(next, length));
    if (wz_pread(fd, piece, part, pos, WZ_ALL_OR_ERROR) != 0) return 1;
    if (memcmp(piece, buffer, part) != 0) return 1;
    buffer += part;
    pos += static_cast<wz_off_t>(part);
    length -= part;
    next = kCompareChunk;
  }
  return 0;
}

int _nisam_write_dynamic_record(isam_info* info, const uchar* record) {
  size_t length = _nisam_rec_pack(info, info->row_buffer, record);
  if (length == ISAM_PACK_ERROR) return 1;
  return write_dynamic_record(info, info->row_buffer, length);
}

int _nisam_write_blob_record(isam_info* info, const uchar* record) {
  uchar* buffer = _nisam_pack_buffer(info, record);
  if (!buffer) return -1;
  uchar* row = buffer + ISAM_BLOCK_ROOM_BEFORE;
  size_t length = _nisam_rec_pack(info, row, record);
  int error = length == ISAM_PACK_ERROR ? 1 : write_dynamic_record(info, row, length);
  wz_no_flags_free(buffer);
  return error;
}

int _nisam_update_dynamic_record(isam_info* info, wz_off_t pos, const uchar* record) {
  size_t length = _nisam_rec_pack(info, info->row_buffer, record);
  if (length == ISAM_PACK_ERROR) return 1;
  return update_dynamic_record(info, pos, info->row_buffer, length);
}

int _nisam_update_blob_record(isam_info* info, wz_off_t pos, const uchar* record) {
  uchar* buffer = _nisam_pack_buffer(info, record);
  if (!buffer) return -1;
  uchar* row = buffer + ISAM_BLOCK_ROOM_BEFORE;
  size_t length = _nisam_rec_pack(info, row, record);
  int error = length == ISAM_PACK_ERROR ? 1 : update_dynamic_record(info, pos, row, length);
  wz_no_flags_free(buffer);
  return error;
}

int _nisam_delete_dynamic_record(isam_info* info) {
  return delete_dynamic_record(info, info->last_pos, false);
}

int _nisam_read_dynamic_record(isam_info* info, wz_off_t pos, uchar* record) {
  if (pos == ISAM_NO_POS) {
    _nisam_end_call_lock(info);
    return -1;
  }
  io_cache* cache = &info->record_cache;
  dyn_block_info block;
  block.expect_continuation = 0;
  uchar* row = nullptr;
  uchar* to = nullptr;
  uint32_t row_length = 0, left = 0;
  do {
    if (write_cache_on(info) && static_cast<wz_off_t>(cache->file_pos) <= pos &&
        wz_b_flush_io_cache(cache, 1))
      goto fail;
    cache->seek_pending = 1;
    wz_errno = 0;
    uint32_t bits = _nisam_get_block_info(&block, info->data_fd, pos);
    if (bits & ISAM_BLOCK_BAD) {
      note_bad_block(bits);
      goto fail;
    }
    if (!row) {
      row_length = block.row_length;
      if (!(row = row_room(info, row_length))) goto fail;
      to = row;
      left = row_length;
    }
    if (!block_data_fits(info, block, left)) goto fail;
    if (wz_pread(info->data_fd, to, block.data_length, block.data_pos, WZ_ALL_OR_ERROR) != 0) {
      wz_errno = ISAM_E_DATA_CRASHED;
      goto fail;
    }
    to += block.data_length;
    left -= block.data_length;
    if (left && block.next_pos == ISAM_NO_POS) {
      wz_errno = ISAM_E_DATA_CRASHED;
      goto fail;
    }
    pos = block.next_pos;
  } while (left);
  info->update |= ISAM_UPD_ROW_ACTIVE;
  _nisam_end_call_lock(info);
  return _nisam_rec_unpack(info, record, row, row_length) == ISAM_UNPACK_ERROR ? -1 : 0;

fail:
  _nisam_end_call_lock(info);
  return -1;
}

int _nisam_read_rnd_dynamic_record(isam_info* info, uchar* record, wz_off_t pos,
                                   bool continue_flag) {
  isam_share* share = info->share;
  io_cache* cache = &info->record_cache;
  const bool read_cache = info->opt_flag & ISAM_OPT_READ_CACHE;
  bool skip = continue_flag;
  if (info->lock_type == ISAM_LOCK_NONE && _nisam_lock_file_for_read(info)) return -1;
  // The state in memory is current while this handle or a sibling holds a
  // counted lock: the process then holds the file lock, and a sibling's
  // changes may not have reached the file yet, so reading the state back
  // would lose them.
  bool state_current = info->lock_type != ISAM_LOCK_NONE || isam_share_locked(share);

  dyn_block_info block;
  block.expect_continuation = 0;
  uchar* row = nullptr;
  uchar* to = nullptr;
  uint32_t row_length = 0, left = 0;
  for (;;) {
    if (pos >= static_cast<wz_off_t>(share->state.data_file_length)) {
      // Another process may have appended rows since the state was read.
      if (!state_current) {
        state_current = true;
        if (int error = _nisam_read_state(share)) {
          wz_errno = error;
          goto fail;
        }
      }
      if (pos >= static_cast<wz_off_t>(share->state.data_file_length)) {
        wz_errno = row ? ISAM_E_DATA_CRASHED : ISAM_E_END_OF_FILE;
        goto fail;
      }
    }
    wz_errno = 0;
    uint32_t bits;
    if (read_cache) {
      int flags = ISAM_READ_CACHE_HEADER | (!row && skip ? ISAM_READ_CACHE_CONTINUE : 0);
      if (_nisam_read_cache(cache, block.header, pos, ISAM_BLOCK_HEADER_LENGTH, flags)) {
        if (wz_errno == 0) wz_errno = ISAM_E_DATA_CRASHED;
        goto fail;
      }
      bits = _nisam_get_block_info(&block, -1, pos);
    } else {
      if (write_cache_on(info) && pos >= static_cast<wz_off_t>(cache->file_pos) &&
          wz_b_flush_io_cache(cache, 1))
        goto fail;
      cache->seek_pending = 1;
      bits = _nisam_get_block_info(&block, info->data_fd, pos);
    }
    if (bits & ISAM_BLOCK_BAD) {
      if (bits & (ISAM_BLOCK_ERROR | ISAM_BLOCK_FATAL_ERROR)) {
        note_bad_block(bits);
        goto fail;
      }
      if (row) {
        // A chain that runs into a deleted block or a row's start is
        // damaged.  The scan goes on behind the row's first block, never
        // at the bad block, which may lie before it.
        wz_errno = ISAM_E_DATA_CRASHED;
        goto fail;
      }
      if (skip) {
        // Not the start of a row: on to the next block of the file.
        pos = block.data_pos + block.block_length;
        block.expect_continuation = 0;
        continue;
      }
      info->last_pos = block.data_pos;
      info->next_pos = block.data_pos + block.block_length;
      _nisam_end_call_lock(info);
      wz_errno = ISAM_E_ROW_DELETED;
      return 1;
    }
    bool first = !row;
    if (first) {
      row_length = block.row_length;
      info->last_pos = pos;
      if (!(row = row_room(info, row_length))) goto fail;
      to = row;
      left = row_length;
      info->next_pos = block.data_pos + block.block_length;
      skip = false;
    }
    if (!block_data_fits(info, block, left)) goto fail;
    bool failed;
    if (read_cache)
      failed = _nisam_read_cache(cache, to, block.data_pos, block.data_length,
                                 first ? ISAM_READ_CACHE_CONTINUE : 0) != 0;
    else
      failed = wz_pread(info->data_fd, to, block.data_length, block.data_pos, WZ_ALL_OR_ERROR) != 0;
    if (failed) {
      wz_errno = ISAM_E_DATA_CRASHED;
      goto fail;
    }
    to += block.data_length;
    left -= block.data_length;
    if (!left) break;
    if (block.next_pos == ISAM_NO_POS) {
      wz_errno = ISAM_E_DATA_CRASHED;
      goto fail;
    }
    pos = block.next_pos;
  }
  info->update |= ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS;
  _nisam_end_call_lock(info);
  return _nisam_rec_unpack(info, record, row, row_length) == ISAM_UNPACK_ERROR ? -1 : 0;

fail:
  _nisam_end_call_lock(info);
  return -1;
}

int _nisam_cmp_dynamic_record(isam_info* info, const uchar* record) {
  io_cache* cache = &info->record_cache;
  if (write_cache_on(info)) {
    info->update &= ~ISAM_UPD_APPENDED;
    if (wz_b_flush_io_cache(cache, 1)) return -1;
  }
  cache->seek_pending = 1;
  if (!(info->opt_flag & ISAM_OPT_READ_CHECK)) return 0;

  uchar* buffer = nullptr;
  uchar* packed = info->row_buffer;
  if (info->share->base.blobs) {
    if (!(buffer = _nisam_pack_buffer(info, record))) return -1;
    packed = buffer;
  }
  int error = 0;
  size_t length = _nisam_rec_pack(info, packed, record);
  if (length == ISAM_PACK_ERROR) {
    error = wz_errno;
  } else {
    dyn_block_info block;
    block.expect_continuation = 0;
    wz_off_t pos = info->last_pos;
    const uchar* at = packed;
    uint64_t left = length;
    for (bool first = true; left; first = false) {
      wz_errno = 0;
      uint32_t bits = _nisam_get_block_info(&block, info->data_fd, pos);
      if (bits & ISAM_BLOCK_BAD) {
        if (bits & (ISAM_BLOCK_ERROR | ISAM_BLOCK_FATAL_ERROR))
          error = wz_errno ? wz_errno : ISAM_E_DATA_CRASHED;
        else
          error = ISAM_E_ROW_CHANGED;
        break;
      }
      if (first && block.row_length != length) {
        error = ISAM_E_ROW_CHANGED;
        break;
      }
      if (block.data_length == 0 || block.data_length > left) {
        error = ISAM_E_DATA_CRASHED;
        break;
      }
      if (_nisam_cmp_buffer(info->data_fd, at, block.data_pos, block.data_length)) {
        error = ISAM_E_ROW_CHANGED;
        break;
      }
      at += block.data_length;
      left -= block.data_length;
      if (left && block.next_pos == ISAM_NO_POS) {
        error = ISAM_E_DATA_CRASHED;
        break;
      }
      pos = block.next_pos;
    }
  }
  wz_no_flags_free(buffer);
  wz_errno = error;
  return error;
}
