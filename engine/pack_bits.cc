// The bit writer's buffer handling (engine/pack_bits.h; the per-bit work is
// inline there).
#include "engine/pack_bits.h"

#include "runtime/wz_file.h"

void isam_bit_writer_init(isam_bit_writer* writer, uchar* buffer, size_t size,
                          uint64_t file_pos) {
  *writer = isam_bit_writer{};
  writer->buffer = buffer;
  writer->pos = buffer;
  // With a 16-byte buffer this is buffer + 12: a 4-byte store at pos == end still fits exactly.
  writer->end = buffer + size - ISAM_BITS_WORD;
  writer->file_pos = file_pos;
  writer->free_bits = 32;
  // The zeroed struct would otherwise name descriptor 0, and a flush would write there instead of
  // making a dry run.
  writer->fd = -1;
}

uint8_t isam_bit_writer_flush(isam_bit_writer* writer, size_t needed) {
  // After an alignment pos may lie past end: the room left is signed.
  const int64_t room = writer->end - writer->pos;
  // The sign test comes first because a negative room cast to unsigned would look huge. Room equal
  // to needed still flushes.
  if (needed != ISAM_BITS_FLUSH_ALL && room > 0 && static_cast<uint64_t>(room) > needed)
    return writer->error;
  const size_t length = static_cast<size_t>(writer->pos - writer->buffer);
  if (length) {
    bool written = true;
    if (writer->sink)
      written = writer->sink(writer->context, writer->buffer, length) == 0;
    else if (writer->fd >= 0)
      written = wz_write(writer->fd, writer->buffer, length,
                         writer->write_flags | WZ_ALL_OR_ERROR) == 0;
    if (!written) writer->error |= ISAM_BITS_WRITE_FAILED;
  }
  // Advances even after a failed write, whose bytes are dropped, so only the error bits tell of
  // the loss.
  writer->file_pos += length;
  writer->pos = writer->buffer;
  return writer->error;
}

void isam_bit_writer_align(isam_bit_writer* writer) {
  // With 11 bits waiting, free_bits is 21 and (11 + 7) / 8 gives 2 bytes, taken by shifts of 24
  // and 16.
  const uint32_t used_bytes = (32 - writer->free_bits + 7) / 8;
  if (used_bytes && writer->pos > writer->end) isam_bit_writer_flush(writer, ISAM_BITS_FLUSH_ALL);
  for (uint32_t i = 0; i < used_bytes; i++)
    *writer->pos++ = static_cast<uchar>(writer->accumulator >> (24 - 8 * i));
  writer->accumulator = 0;
  writer->free_bits = 32;
}
