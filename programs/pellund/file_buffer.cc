// pellund's bit writer (see programs/pellund/pack_writer.h).
#include <algorithm>

#include "engine/pack_row_format.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"

bit_buffer file_buffer;
int error_on_write = 0;

namespace {

// The data file's positions are 32-bit, and 7 closing bytes follow the rows.
constexpr uint64_t kLongestFile = UINT32_MAX - PACKED_FILE_TAIL;

void store_byte(uint64_t byte) {
  *file_buffer.pos++ = static_cast<uchar>(byte);
  if (file_buffer.pos == file_buffer.end) flush_buffer(UINT64_MAX);
}

}  // namespace

int init_file_buffer(int fd) {
  file_buffer = bit_buffer{};
  file_buffer.fd = fd;
  error_on_write = 0;
  file_buffer.buffer = static_cast<uchar*>(wz_malloc(FILE_BUFFER_LENGTH, WZ_REPORT));
  if (!file_buffer.buffer) return 1;
  file_buffer.length = FILE_BUFFER_LENGTH;
  file_buffer.pos = file_buffer.buffer;
  file_buffer.end = file_buffer.buffer + file_buffer.length;
  return 0;
}

int file_buffer_room(uint64_t row_bytes) {
  const uint64_t wanted = row_bytes + 8;
  if (file_buffer.length >= wanted) return 0;
  if (flush_buffer(UINT64_MAX)) return 1;
  void* bigger = wz_realloc(file_buffer.buffer, wanted, WZ_REPORT);
  if (!bigger) return 1;
  file_buffer.buffer = file_buffer.pos = static_cast<uchar*>(bigger);
  file_buffer.length = wanted;
  file_buffer.end = file_buffer.buffer + wanted;
  return 0;
}

int flush_buffer(uint64_t needed) {
  if (static_cast<uint64_t>(file_buffer.end - file_buffer.pos) > needed) return error_on_write;
  const size_t bytes = static_cast<size_t>(file_buffer.pos - file_buffer.buffer);
  if (!test_only && bytes &&
      wz_pwrite(file_buffer.fd, file_buffer.buffer, bytes,
                static_cast<wz_off_t>(file_buffer.file_pos),
                WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0)
    error_on_write = 1;
  file_buffer.file_pos += bytes;
  file_buffer.pos = file_buffer.buffer;
  if (file_buffer.file_pos > kLongestFile) error_on_write = 1;
  return error_on_write;
}

void end_file_buffer() {
  wz_no_flags_free(file_buffer.buffer);
  file_buffer.buffer = file_buffer.pos = file_buffer.end = nullptr;
}

void write_bits(uint64_t value, uint32_t count) {
  if (count < 64 && value >> count) {
    error_on_write = 1;  // a program error: the value would spill into earlier bits
    return;
  }
  // Fewer than 8 bits are ever pending: each full byte is stored at once.
  while (count) {
    const uint32_t take = std::min(count, 8 - file_buffer.bits);
    count -= take;
    const uint64_t part = value >> count & ((uint64_t{1} << take) - 1);
    file_buffer.accumulator = file_buffer.accumulator << take | part;
    file_buffer.bits += take;
    if (file_buffer.bits == 8) {
      store_byte(file_buffer.accumulator);
      file_buffer.accumulator = 0;
      file_buffer.bits = 0;
    }
  }
}

void flush_bits() {
  if (!file_buffer.bits) return;
  const uint64_t byte = file_buffer.accumulator << (8 - file_buffer.bits);
  file_buffer.accumulator = 0;
  file_buffer.bits = 0;
  store_byte(byte);
}

uint64_t file_buffer_position() {
  return file_buffer.file_pos + static_cast<uint64_t>(file_buffer.pos - file_buffer.buffer) +
         (file_buffer.bits ? 1 : 0);
}
