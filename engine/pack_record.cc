// Reading compressed rows: by position and in sequence, from the data file
// (or through the record read cache) and from a mapping of it.
//
// Every reader checks a row's length prefix before it reads the row: the
// bit string must fit the row buffer (the share's longest row) and end
// within the data length (engine/pack_row_format.h), and a mapped row also
// within the rows that were mapped, else 127.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/dyn_block_format.h"
#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/pack_row_format.h"
#include "engine/record_cache.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"

namespace {

constexpr uint32_t kPrefixReadFailed = 32;

// A read that met the end of the file inside the data length left no error
// number of its own: the file is shorter than its state says.
int short_read_error() { return wz_errno ? wz_errno : ISAM_E_DATA_CRASHED; }

// Whether the row at pos with a bit string of `length` bytes fits the row
// buffer and ends within `data_end`: 0, or -1 with 127.
int check_row(const isam_share* share, wz_off_t pos, uint32_t length, uint64_t data_end) {
  if (isam_pack_row_check(pos, share->pack_prefix_bytes, length, share->max_pack_row, data_end)) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return -1;
  }
  return 0;
}

// The end of the rows a mapped reader may take: the state's data length,
// but never past the rows that were mapped (a state read after the mapping
// was made may claim more).
uint64_t mapped_data_end(const isam_share* share) {
  return std::min<uint64_t>(share->state.data_file_length,
                            share->mapped_length - ISAM_PACK_FILE_TAIL);
}

// The bookkeeping of a sequential read of the row at pos.
void note_sequential_read(isam_info* info, wz_off_t pos, uint32_t length) {
  info->last_pos = pos;
  info->packed_length = length;
  info->next_pos = pos + info->share->pack_prefix_bytes + length;
  info->update |= ISAM_UPD_ROW_ACTIVE | ISAM_UPD_READ_BY_POS;
}

}  // namespace

uint32_t _nisam_pack_get_block_info(dyn_block_info* block, uint32_t prefix_bytes, int fd,
                                    wz_off_t pos) {
  if (fd >= 0 && wz_pread(fd, block->header, prefix_bytes, pos, WZ_ALL_OR_ERROR) == WZ_IO_ERROR)
    return kPrefixReadFailed;
  block->row_length = isam_pack_row_prefix_decode(block->header, prefix_bytes);
  block->data_pos = pos + prefix_bytes;
  return 0;
}

int _nisam_read_pack_record(isam_info* info, wz_off_t pos, uchar* record) {
  if (pos == ISAM_NO_POS) return -1;
  isam_share* share = info->share;
  dyn_block_info block;
  wz_errno = 0;
  if (_nisam_pack_get_block_info(&block, share->pack_prefix_bytes, info->data_fd, pos)) {
    wz_errno = short_read_error();
    return -1;
  }
  if (check_row(share, pos, block.row_length, share->state.data_file_length)) return -1;
  if (wz_pread(info->data_fd, info->row_buffer, block.row_length, block.data_pos,
               WZ_ALL_OR_ERROR) == WZ_IO_ERROR) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return -1;
  }
  info->update |= ISAM_UPD_ROW_ACTIVE;
  return _nisam_pack_rec_unpack(info, record, info->row_buffer, block.row_length);
}

int _nisam_read_rnd_pack_record(isam_info* info, uchar* record, wz_off_t pos,
                                bool continue_flag) {
  isam_share* share = info->share;
  if (pos >= static_cast<wz_off_t>(share->state.data_file_length)) {
    wz_errno = ISAM_E_END_OF_FILE;
    return -1;
  }
  const uint32_t width = share->pack_prefix_bytes;
  const bool cached = info->opt_flag & ISAM_HANDLE_READ_CACHE;
  const int cache_flags = continue_flag ? ISAM_READ_CACHE_CONTINUE : 0;
  dyn_block_info block;
  wz_errno = 0;
  if (cached) {
    if (_nisam_read_cache(&info->record_cache, block.header, pos, width, cache_flags)) {
      wz_errno = short_read_error();
      return -1;
    }
    _nisam_pack_get_block_info(&block, width, -1, pos);
  } else if (_nisam_pack_get_block_info(&block, width, info->data_fd, pos)) {
    wz_errno = short_read_error();
    return -1;
  }
  if (check_row(share, pos, block.row_length, share->state.data_file_length)) return -1;
  bool failed = cached ? _nisam_read_cache(&info->record_cache, info->row_buffer, block.data_pos,
                                           block.row_length, cache_flags) != 0
                       : wz_pread(info->data_fd, info->row_buffer, block.row_length,
                                  block.data_pos, WZ_ALL_OR_ERROR) == WZ_IO_ERROR;
  if (failed) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return -1;
  }
  note_sequential_read(info, pos, block.row_length);
  return _nisam_pack_rec_unpack(info, record, info->row_buffer, block.row_length);
}

// ---------------------------------------------------------------------------
// Mapped data files.

int _nisam_memmap_file(isam_info* info) {
  isam_share* share = info->share;
  {
    wz_mutex_guard guard(&share->mutex);
    if (!share->mapped_data) {
      const uint64_t length = uint64_t{share->state.data_file_length} + ISAM_PACK_FILE_TAIL;
      struct stat file;
      if (wz_fstat(info->data_fd, &file, 0) || static_cast<uint64_t>(file.st_size) < length)
        return 0;
      void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, info->data_fd, 0);
      if (map == MAP_FAILED) {
        wz_errno = errno;
        return 0;
      }
      share->mapped_data = static_cast<uchar*>(map);
      share->mapped_length = length;
    }
    share->read_record = _nisam_read_mempack_record;
    share->read_rnd = _nisam_read_rnd_mempack_record;
  }
  info->opt_flag |= ISAM_HANDLE_MAPPED;
  info->read_record = _nisam_read_mempack_record;
  return 1;
}

int _nisam_unmap_file(isam_info* info) {
  isam_share* share = info->share;
  if (!share->mapped_data) return 0;
  int result = munmap(share->mapped_data, share->mapped_length);
  if (result) wz_errno = errno;
  share->mapped_data = nullptr;
  share->mapped_length = 0;
  return result;
}

const uchar* _nisam_mempack_get_block_info(dyn_block_info* block, uint32_t prefix_bytes,
                                           const uchar* header) {
  for (uint32_t i = 0; i < prefix_bytes; i++) block->header[i] = header[i];
  block->row_length = isam_pack_row_prefix_decode(header, prefix_bytes);
  return header + prefix_bytes;
}

namespace {

// The bit string of the mapped row at pos, its length in block; null with
// 127 when the row does not lie within the mapped rows or fit the row
// buffer.
const uchar* mapped_row(const isam_share* share, wz_off_t pos, dyn_block_info* block) {
  const uint32_t width = share->pack_prefix_bytes;
  const uint64_t data_end = mapped_data_end(share);
  if (pos < 0 || static_cast<uint64_t>(pos) + width > data_end) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return nullptr;
  }
  const uchar* row = _nisam_mempack_get_block_info(block, width, share->mapped_data + pos);
  return check_row(share, pos, block->row_length, data_end) ? nullptr : row;
}

}  // namespace

int _nisam_read_mempack_record(isam_info* info, wz_off_t pos, uchar* record) {
  if (pos == ISAM_NO_POS) return -1;
  dyn_block_info block;
  const uchar* row = mapped_row(info->share, pos, &block);
  if (!row) return -1;
  return _nisam_pack_rec_unpack(info, record, row, block.row_length);
}

int _nisam_read_rnd_mempack_record(isam_info* info, uchar* record, wz_off_t pos, bool) {
  if (pos >= static_cast<wz_off_t>(info->share->state.data_file_length)) {
    wz_errno = ISAM_E_END_OF_FILE;
    return -1;
  }
  dyn_block_info block;
  const uchar* row = mapped_row(info->share, pos, &block);
  if (!row) return -1;
  note_sequential_read(info, pos, block.row_length);
  return _nisam_pack_rec_unpack(info, record, row, block.row_length);
}
