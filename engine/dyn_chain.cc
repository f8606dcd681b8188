// The reader of dynamic-row block chains and the block scanner (engine/
// dyn_chain.h); the decoding itself is engine/dyn_block_format.cc's.
#include "engine/dyn_chain.h"

#include <algorithm>
#include <cstring>

#include "engine/dyn_block_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/record_cache.h"
#include "runtime/wz_file.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

// Reads the header bytes of the block at pos; a header cut short by the end
// of the file is filled up with zeros once it holds its type and a length
// byte or two.
dyn_block_fault read_header(int fd, wz_off_t pos, uchar* header) {
  size_t got = wz_pread(fd, header, ISAM_BLOCK_HEADER_LENGTH, pos, 0);
  if (got == WZ_IO_ERROR) return dyn_block_fault::kIoError;
  if (got < ISAM_MIN_HEADER_READ) {
    wz_errno = ISAM_E_DATA_CRASHED;
    return dyn_block_fault::kShortHeader;
  }
  memset(header + got, 0, ISAM_BLOCK_HEADER_LENGTH - got);
  return dyn_block_fault::kNone;
}

// Refuses at the block last read, keeping the wz_errno that a failed read
// left (127 when it left none).
bool refuse_keeping_errno(isam_dyn_chain* chain, dyn_block_fault fault) {
  if (wz_errno == 0) wz_errno = ISAM_E_DATA_CRASHED;
  chain->fault = fault;
  chain->fault_pos = chain->block_pos;
  return false;
}

// Pieces of a comparison with the file, aligned on file blocks after the
// first.
constexpr uint32_t kCompareChunk = 8192;
constexpr uint32_t kCompareAlign = 4096;

// 0 when the file holds `length` bytes at pos equal to buffer, else 1.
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

bool write_cache_on(const isam_info* info) { return info->opt_flag & ISAM_HANDLE_WRITE_CACHE; }

// Reads the header at chain->pos into chain->block.header.
bool read_chain_header(isam_dyn_chain* chain) {
  isam_info* info = chain->info;
  const wz_off_t pos = chain->pos;
  if (chain->cache) {
    wz_errno = 0;
    int flags = ISAM_READ_CACHE_HEADER |
                (chain->first && chain->sequential ? ISAM_READ_CACHE_CONTINUE : 0);
    if (_nisam_read_cache(chain->cache, chain->block.header, pos, ISAM_BLOCK_HEADER_LENGTH,
                          flags))
      return refuse_keeping_errno(chain, wz_errno ? dyn_block_fault::kIoError
                                                  : dyn_block_fault::kShortHeader);
    return true;
  }
  io_cache* record_cache = &info->record_cache;
  // A row read directly must see what the handle's write cache still holds.
  if (chain->mode == dyn_chain_mode::kRead && write_cache_on(info) &&
      static_cast<wz_off_t>(record_cache->file_pos) <= pos && wz_b_flush_io_cache(record_cache, 1))
    return refuse_keeping_errno(chain, dyn_block_fault::kIoError);
  record_cache->seek_pending = 1;
  wz_errno = 0;
  dyn_block_fault fault = read_header(info->data_fd, pos, chain->block.header);
  if (fault != dyn_block_fault::kNone) return refuse_keeping_errno(chain, fault);
  return true;
}

uint64_t data_end(const isam_dyn_chain* chain) {
  return chain->info->share->state.data_file_length;
}

// The checks of a row block's data before it is taken or compared.
bool data_fits(isam_dyn_chain* chain) {
  const dyn_block_info& block = chain->block;
  if (block.data_length == 0) return isam_dyn_chain_refuse(chain, dyn_block_fault::kNoData);
  if (block.data_length > chain->left)
    return isam_dyn_chain_refuse(chain, dyn_block_fault::kDataTooLong);
  if (chain->mode == dyn_chain_mode::kRead &&
      static_cast<uint64_t>(block.data_pos) + block.data_length > data_end(chain))
    return isam_dyn_chain_refuse(chain, dyn_block_fault::kPastEnd);
  return true;
}

// After a row block's data: the row is whole, or the chain goes on at the
// block's link.
bool follow(isam_dyn_chain* chain) {
  chain->left -= chain->block.data_length;
  chain->first = 0;
  if (chain->left == 0) {
    chain->pos = ISAM_NO_POS;
    return true;
  }
  if (chain->block.next_pos == ISAM_NO_POS)
    return isam_dyn_chain_refuse(chain, dyn_block_fault::kChainCut);
  chain->pos = chain->block.next_pos;
  return true;
}

}  // namespace

uint32_t _nisam_get_block_info(dyn_block_info* block, int fd, wz_off_t pos) {
  if (fd >= 0 && read_header(fd, pos, block->header) != dyn_block_fault::kNone)
    return ISAM_BLOCK_FATAL_ERROR;
  return isam_dyn_block_decode(block, pos);
}

void isam_dyn_chain_start(isam_dyn_chain* chain, isam_info* info, wz_off_t pos,
                          dyn_chain_mode mode) {
  *chain = isam_dyn_chain{};
  chain->info = info;
  chain->mode = mode;
  chain->pos = pos;
  chain->block_pos = pos;
  chain->first = 1;
  chain->fault_pos = ISAM_NO_POS;
}

bool isam_dyn_chain_refuse(isam_dyn_chain* chain, dyn_block_fault fault) {
  wz_errno = ISAM_E_DATA_CRASHED;
  chain->fault = fault;
  chain->fault_pos = chain->block_pos;
  return false;
}

bool isam_dyn_chain_next(isam_dyn_chain* chain) {
  chain->block_pos = chain->pos;
  if (!read_chain_header(chain)) return false;
  dyn_block_info& block = chain->block;
  chain->bits = isam_dyn_block_decode(&block, chain->pos);
  if (chain->bits & ISAM_BLOCK_BAD) {
    dyn_block_fault fault = isam_dyn_block_fault(chain->bits, block.header);
    return isam_dyn_fault_is_misplaced(fault) ? isam_dyn_chain_refuse(chain, fault)
                                              : refuse_keeping_errno(chain, fault);
  }
  if (chain->mode == dyn_chain_mode::kBlocks) {
    if (static_cast<uint64_t>(chain->pos) + isam_dyn_chain_whole(chain) > data_end(chain))
      return isam_dyn_chain_refuse(chain, dyn_block_fault::kPastEnd);
    chain->first = 0;
    chain->pos = block.next_pos;
    return true;
  }
  if (chain->first) {
    chain->row_length = block.row_length;
    chain->left = block.row_length;
  }
  return true;
}

bool isam_dyn_chain_take(isam_dyn_chain* chain, uchar* row) {
  if (!data_fits(chain)) return false;
  const dyn_block_info& block = chain->block;
  uchar* to = row + (chain->row_length - chain->left);
  bool failed;
  wz_errno = 0;
  if (chain->cache)
    failed = _nisam_read_cache(chain->cache, to, block.data_pos, block.data_length,
                               chain->first ? ISAM_READ_CACHE_CONTINUE : 0) != 0;
  else
    failed = wz_pread(chain->info->data_fd, to, block.data_length, block.data_pos,
                      WZ_ALL_OR_ERROR) != 0;
  if (failed) {
    // A read that the system failed keeps its error number (an I/O error
    // is no damage of the table); data that the file does not hold is.
    if (wz_errno < 0) wz_errno = 0;
    return refuse_keeping_errno(chain, dyn_block_fault::kDataUnread);
  }
  return follow(chain);
}

bool isam_dyn_chain_compare(isam_dyn_chain* chain, const uchar* row) {
  if (!data_fits(chain)) return false;
  const dyn_block_info& block = chain->block;
  if (_nisam_cmp_buffer(chain->info->data_fd, row + (chain->row_length - chain->left),
                        block.data_pos, block.data_length)) {
    wz_errno = ISAM_E_ROW_CHANGED;
    return false;
  }
  return follow(chain);
}

bool isam_dyn_chain_read_row(isam_dyn_chain* chain, uchar* row) {
  for (;;) {
    if (!isam_dyn_chain_take(chain, row)) return false;
    if (chain->pos == ISAM_NO_POS) return true;
    if (!isam_dyn_chain_next(chain)) return false;
  }
}

void isam_dyn_scan_start(isam_dyn_scan* scan, isam_info* info, wz_off_t pos, io_cache* cache) {
  isam_dyn_chain_start(&scan->chain, info, pos, dyn_chain_mode::kRead);
  scan->chain.cache = cache;
  scan->chain.sequential = 1;
  scan->pos = pos;
  scan->after = scan->resync = pos;
}

dyn_scan_found isam_dyn_scan_block(isam_dyn_scan* scan) {
  isam_dyn_chain* chain = &scan->chain;
  io_cache* cache = chain->cache;
  const uint8_t sequential = chain->sequential;
  isam_dyn_chain_start(chain, chain->info, scan->pos, dyn_chain_mode::kRead);
  chain->cache = cache;
  chain->sequential = sequential;
  const bool read = isam_dyn_chain_next(chain);
  scan->after = chain->block.data_pos + chain->block.block_length;
  scan->resync = scan->pos + isam_dyn_resync_offset(chain->block.header);
  if (read) return dyn_scan_found::kRow;
  switch (chain->fault) {
    case dyn_block_fault::kDeleted:
      return dyn_scan_found::kDeleted;
    case dyn_block_fault::kOutOfSequence:
      return dyn_scan_found::kContinuation;
    default:
      return dyn_scan_found::kDamaged;
  }
}
