// pellund's bit writer, on the engine's (see programs/pellund/pack_writer.h).
#include "engine/nisam_maint.h"
#include "programs/pellund/pack_writer.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_file.h"

namespace {

// The data file's positions are 32-bit, and 7 closing bytes follow the rows.
constexpr uint64_t kLongestFile = UINT32_MAX - ISAM_PACK_FILE_TAIL;

// Where a full buffer goes: its own place in the new data file; nowhere in
// test mode (asked for at any time), though the positions advance.
int write_out(void* context, const uchar* bytes, size_t length) {
  const auto* out = static_cast<const bit_buffer*>(context);
  if (out->test_only) return 0;
  return wz_pwrite(out->fd, bytes, length, static_cast<wz_off_t>(out->writer.file_pos),
                   WZ_ALL_OR_ERROR | WZ_REPORT | WZ_WAIT_IF_FULL) != 0;
}

// The writer over the (empty) buffer, its first byte at file_pos.
void attach(bit_buffer* out, uint64_t file_pos) {
  isam_bit_writer_init(&out->writer, out->buffer, out->length, file_pos);
  out->writer.sink = write_out;
  out->writer.context = out;
}

// Folds the writer's sticky error bits (a failed write, a value wider than
// its bits) and a file grown past its 32-bit positions into error_on_write.
int note(bit_buffer* out, uint8_t error) {
  if (error || isam_bit_writer_tell(&out->writer) > kLongestFile) out->error_on_write = 1;
  return out->error_on_write;
}

}  // namespace

int init_file_buffer(bit_buffer* out, int fd, uint64_t file_pos, bool test_only) {
  *out = bit_buffer{};
  out->fd = fd;
  out->test_only = test_only;
  out->buffer = static_cast<uchar*>(wz_malloc(FILE_BUFFER_LENGTH, WZ_REPORT));
  if (!out->buffer) return 1;
  out->length = FILE_BUFFER_LENGTH;
  attach(out, file_pos);
  return 0;
}

int file_buffer_room(bit_buffer* out, uint64_t row_bytes) {
  const uint64_t wanted = row_bytes + 8;
  if (out->length >= wanted) return 0;
  if (flush_buffer(out, UINT64_MAX)) return 1;
  void* bigger = wz_realloc(out->buffer, wanted, WZ_REPORT);
  if (!bigger) return 1;
  // The bits still waiting in the accumulator and the sticky error carry
  // over to the writer on the bigger buffer.
  const isam_bit_writer before = out->writer;
  out->buffer = static_cast<uchar*>(bigger);
  out->length = wanted;
  attach(out, before.file_pos);
  out->writer.accumulator = before.accumulator;
  out->writer.free_bits = before.free_bits;
  out->writer.error = before.error;
  return 0;
}

int flush_buffer(bit_buffer* out, uint64_t needed) {
  return note(out, isam_bit_writer_flush(&out->writer,
                                         needed >= SIZE_MAX ? ISAM_BITS_FLUSH_ALL : needed));
}

void end_file_buffer(bit_buffer* out) {
  wz_no_flags_free(out->buffer);
  out->buffer = nullptr;
}

void write_bits(bit_buffer* out, uint64_t value, uint32_t count) {
  isam_bit_writer_put64(&out->writer, value, count);
  if (out->writer.error) out->error_on_write = 1;
}

void flush_bits(bit_buffer* out) { isam_bit_writer_align(&out->writer); }

uint64_t file_buffer_position(const bit_buffer* out) {
  return isam_bit_writer_tell(&out->writer) + (32 - out->writer.free_bits + 7) / 8;
}
