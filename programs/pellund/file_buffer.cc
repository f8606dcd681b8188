// pellund's bit writer, on the engine's (see programs/pellund/pack_writer.h).
#include "engine/nisam_maint.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"

bit_buffer file_buffer;
int error_on_write = 0;

namespace {

// The data file's positions are 32-bit, and 7 closing bytes follow the rows.
constexpr uint64_t kLongestFile = UINT32_MAX - ISAM_PACK_FILE_TAIL;

// Where a full buffer goes: its own place in the new data file; nowhere in
// test mode (asked for at any time), though the positions advance.
int write_out(void* context, const uchar* bytes, size_t length) {
  const auto* out = static_cast<const bit_buffer*>(context);
  if (test_only) return 0;
  return wz_pwrite(out->fd, bytes, length, static_cast<wz_off_t>(out->writer.file_pos),
                   WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
}

// The writer over the (empty) buffer, its first byte at file_pos.
void attach(uint64_t file_pos) {
  isam_bit_writer_init(&file_buffer.writer, file_buffer.buffer, file_buffer.length, file_pos);
  file_buffer.writer.sink = write_out;
  file_buffer.writer.context = &file_buffer;
}

// Folds the writer's sticky error bits (a failed write, a value wider than
// its bits) and a file grown past its 32-bit positions into error_on_write.
int note(uint8_t error) {
  if (error || isam_bit_writer_tell(&file_buffer.writer) > kLongestFile) error_on_write = 1;
  return error_on_write;
}

}  // namespace

int init_file_buffer(int fd, uint64_t file_pos) {
  file_buffer = bit_buffer{};
  file_buffer.fd = fd;
  error_on_write = 0;
  file_buffer.buffer = static_cast<uchar*>(wz_malloc(FILE_BUFFER_LENGTH, WZ_REPORT));
  if (!file_buffer.buffer) return 1;
  file_buffer.length = FILE_BUFFER_LENGTH;
  attach(file_pos);
  return 0;
}

int file_buffer_room(uint64_t row_bytes) {
  const uint64_t wanted = row_bytes + 8;
  if (file_buffer.length >= wanted) return 0;
  if (flush_buffer(UINT64_MAX)) return 1;
  void* bigger = wz_realloc(file_buffer.buffer, wanted, WZ_REPORT);
  if (!bigger) return 1;
  // The bits still waiting in the accumulator and the sticky error carry
  // over to the writer on the bigger buffer.
  const isam_bit_writer before = file_buffer.writer;
  file_buffer.buffer = static_cast<uchar*>(bigger);
  file_buffer.length = wanted;
  attach(before.file_pos);
  file_buffer.writer.accumulator = before.accumulator;
  file_buffer.writer.free_bits = before.free_bits;
  file_buffer.writer.error = before.error;
  return 0;
}

int flush_buffer(uint64_t needed) {
  return note(isam_bit_writer_flush(&file_buffer.writer,
                                    needed >= SIZE_MAX ? ISAM_BITS_FLUSH_ALL : needed));
}

void end_file_buffer() {
  wz_no_flags_free(file_buffer.buffer);
  file_buffer.buffer = nullptr;
}

void write_bits(uint64_t value, uint32_t count) {
  isam_bit_writer_put64(&file_buffer.writer, value, count);
  if (file_buffer.writer.error) error_on_write = 1;
}

void flush_bits() { isam_bit_writer_align(&file_buffer.writer); }

uint64_t file_buffer_position() {
  return isam_bit_writer_tell(&file_buffer.writer) + (32 - file_buffer.writer.free_bits + 7) / 8;
}
