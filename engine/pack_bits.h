// Internal to the engine; programs reach it through engine/nisam_maint.h.
// The bit reader and the bit writer of compressed data files: their
// header's bit stream and each row's bit string are read and written most
// significant bit first, as big-endian words.
//
// The reader (unpack_bit_buffer, engine/nisam_records.h) holds a 32-bit
// word whose low bits_left bits are still unread, and the offset of the
// next byte to load.  Invariant: pos * 8 - bits_left is the number of bits taken so far,
// so pos - bits_left / 8 is the first byte not wholly taken.
//
// Loads never touch memory at or past the end: a word that reaches past the
// end is completed with zero bits (the bytes a real word would see there
// never decide a result: a row or header is good only when what was taken
// ends exactly at its end).  A 4-byte load that starts at or past the end
// sets the error flag and gives 0.
//
// The writer (isam_bit_writer) gathers bits in a 32-bit accumulator from
// its most significant bit and stores each full word, big-endian, into the
// caller's buffer; once a word reaches the last 4 bytes of the buffer, the
// buffer is written out to its sink (a callback, or a descriptor through
// the runtime's write; with neither, nothing is written but the positions
// advance: a dry run) and starts again at its beginning.  Invariant:
// file_pos + (pos - buffer) is the file position of the next byte stored,
// and 32 - free_bits bits wait in the accumulator.  Aligning stores the
// accumulator's bytes that hold written bits (the rest of the last byte
// zeros), which may take pos up to 3 bytes past end; a word or an
// alignment that finds pos past end first writes the buffer out, so
// nothing is ever stored past the buffer.  The file's bytes do not depend on when the buffer is
// written out.  Values wider than their count are a caller's error: the
// writer keeps their low bits only and notes ISAM_BITS_TOO_WIDE; a failed
// write notes ISAM_BITS_WRITE_FAILED; both stay until the writer is set up
// again.
//
// Built by: engine/pack_bits.cc.  Tested by: tests/engine/pack_bits_test.cc,
// tests/engine/pack_rows_test.cc, tests/engine/pack_info_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/nisam_records.h"
#include "runtime/wz_base.h"
#include "runtime/wz_byteorder.h"

// mask[n] = 2^n - 1, for n = 0 to 32.
inline constexpr uint32_t mask[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000F, 0x0000001F, 0x0000003F,
    0x0000007F, 0x000000FF, 0x000001FF, 0x000003FF, 0x000007FF, 0x00000FFF, 0x00001FFF,
    0x00003FFF, 0x00007FFF, 0x0000FFFF, 0x0001FFFF, 0x0003FFFF, 0x0007FFFF, 0x000FFFFF,
    0x001FFFFF, 0x003FFFFF, 0x007FFFFF, 0x00FFFFFF, 0x01FFFFFF, 0x03FFFFFF, 0x07FFFFFF,
    0x0FFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

// Number of significant bits of v, at least 1 (1 for 0 and 1, 2 for 2 and
// 3, ..., 32 from 2^31 on).
constexpr uint32_t max_bit(uint32_t v) {
  uint32_t bits = 1;
  while (v >>= 1) bits++;
  return bits;
}

inline void init_bit_buffer(unpack_bit_buffer* bits, const uchar* data, size_t length) {
  bits->current_word = 0;
  bits->bits_left = 0;
  bits->data = data;
  bits->pos = 0;
  bits->end = length;
  bits->error = 0;
}

// The `count` (3 or 4) bytes at pos of a stream of `end` bytes,
// big-endian, zeros for bytes at or past the end.
inline uint32_t pack_load_be(const uchar* data, size_t end, size_t pos, unsigned count) {
  if (pos + count <= end) return count == 4 ? wz_load_be4(data + pos) : wz_load_be3(data + pos);
  uint32_t word = 0;
  for (unsigned i = 0; i < count; i++) word = word << 8 | (pos + i < end ? data[pos + i] : 0u);
  return word;
}

// Loads the next 32-bit word (bits_left is the caller's).
inline void fill_buffer(unpack_bit_buffer* bits) {
  if (bits->pos >= bits->end) {
    bits->error = 1;
    bits->current_word = 0;
    return;
  }
  bits->current_word = pack_load_be(bits->data, bits->end, bits->pos, 4);
  bits->pos += 4;
}

// `count` (1..32) bits when fewer than that are left: the rest of this
// word, then the first bits of the next.
inline uint32_t fill_and_get_bits(unpack_bit_buffer* bits, uint32_t count) {
  uint64_t high = bits->current_word & mask[bits->bits_left];
  count -= bits->bits_left;
  fill_buffer(bits);
  bits->bits_left = 32 - count;
  return static_cast<uint32_t>(high << count | bits->current_word >> bits->bits_left);
}

// `count` (0..32) bits as an unsigned number.
inline uint32_t get_bits(unpack_bit_buffer* bits, uint32_t count) {
  if (bits->bits_left >= count) {
    bits->bits_left -= count;
    return bits->current_word >> bits->bits_left & mask[count];
  }
  return fill_and_get_bits(bits, count);
}

inline uint32_t get_bit(unpack_bit_buffer* bits) {
  if (bits->bits_left == 0) {
    fill_buffer(bits);
    bits->bits_left = 32;
  }
  return bits->current_word >> --bits->bits_left & 1;
}

// Drops the bits left in the current byte.
inline void align_bit_buffer(unpack_bit_buffer* bits) { bits->bits_left &= ~7u; }

// Offset of the first byte not wholly taken.
inline size_t bit_buffer_byte_pos(const unpack_bit_buffer* bits) {
  return bits->pos - bits->bits_left / 8;
}

// The Huffman decoders' refill: appends the next 3 bytes to a word that
// has at most 8 bits left.  A reader already more than one byte past the
// end cannot be in a good row: false, and nothing changes.  Works on the
// caller's copies of the reader's fields (kept in registers in hot loops).
inline bool refill_bits(const uchar* data, size_t end, size_t* pos, uint32_t* word,
                        uint32_t* bits_left) {
  if (*pos > end + 1) return false;
  *word = *word << 24 | pack_load_be(data, end, *pos, 3);
  *pos += 3;
  *bits_left += 24;
  return true;
}

// ---------------------------------------------------------------------------
// The writer.

// Where a full buffer goes: 0 when all `length` bytes were taken.
using isam_bit_sink_fn = int (*)(void* context, const uchar* bytes, size_t length);

// The writer's error bits.
inline constexpr uint8_t ISAM_BITS_WRITE_FAILED = 1;
inline constexpr uint8_t ISAM_BITS_TOO_WIDE = 2;
// The bytes a word takes, and what isam_bit_writer_flush takes to mean
// "write the buffer out whatever room is left".
inline constexpr size_t ISAM_BITS_WORD = 4;
inline constexpr size_t ISAM_BITS_FLUSH_ALL = SIZE_MAX;

struct isam_bit_writer {
  uchar* buffer;           // the caller's, more than ISAM_BITS_WORD bytes
  uchar* pos;              // the next byte to store
  uchar* end;              // buffer + its size - ISAM_BITS_WORD
  uint64_t file_pos;       // the file position of buffer[0]
  uint32_t accumulator;    // bits waiting, from the most significant bit
  uint32_t free_bits;      // 32 when none wait
  // The sink: sink(context, ...) when set; else fd (-1: none) through
  // wz_write with write_flags (WZ_ALL_OR_ERROR is always added).
  isam_bit_sink_fn sink;
  void* context;
  int fd;
  wz_flags write_flags;
  uint8_t error;           // ISAM_BITS_* noted so far
};

// Sets the writer up empty over `size` bytes at buffer, the first of them
// to go to file position file_pos, with no sink (a dry run) and no error.
void isam_bit_writer_init(isam_bit_writer* writer, uchar* buffer, size_t size,
                          uint64_t file_pos);
// Writes the buffer out (buffer to pos) unless more than `needed` bytes
// are left before end (ISAM_BITS_FLUSH_ALL: always); the buffer then
// starts again at file_pos + what was written.  Returns the error bits.
uint8_t isam_bit_writer_flush(isam_bit_writer* writer, size_t needed);
// Stores the waiting bits' bytes, the last one filled up with zero bits;
// nothing waits afterwards.
void isam_bit_writer_align(isam_bit_writer* writer);

// The file position of the next byte to store (the bits waiting not counted).
inline uint64_t isam_bit_writer_tell(const isam_bit_writer* writer) {
  return writer->file_pos + static_cast<uint64_t>(writer->pos - writer->buffer);
}

// Appends the low `count` (0 to 32) bits of value, most significant first.
inline void isam_bit_writer_put(isam_bit_writer* writer, uint32_t value, uint32_t count) {
  if (count < 32 && value >> count) {
    writer->error |= ISAM_BITS_TOO_WIDE;
    value &= mask[count];
  }
  if (count <= writer->free_bits) {
    writer->free_bits -= count;
    writer->accumulator |= static_cast<uint32_t>(uint64_t{value} << writer->free_bits);
    return;
  }
  // The accumulator fills up: its word is stored, and the bits that did
  // not fit begin the next one.
  const uint32_t spill = count - writer->free_bits;
  if (writer->pos > writer->end) isam_bit_writer_flush(writer, ISAM_BITS_FLUSH_ALL);
  wz_store_be4(writer->pos, writer->accumulator | static_cast<uint32_t>(uint64_t{value} >> spill));
  writer->pos += ISAM_BITS_WORD;
  if (writer->pos >= writer->end) isam_bit_writer_flush(writer, ISAM_BITS_FLUSH_ALL);
  writer->free_bits = 32 - spill;
  writer->accumulator =
      static_cast<uint32_t>(uint64_t{value & mask[spill]} << writer->free_bits);
}

// Appends the low `count` (0 to 64) bits of value, most significant first:
// a code longer than 32 bits goes in two pieces.
inline void isam_bit_writer_put64(isam_bit_writer* writer, uint64_t value, uint32_t count) {
  if (count < 64 && value >> count) {
    writer->error |= ISAM_BITS_TOO_WIDE;
    value &= (uint64_t{1} << count) - 1;
  }
  if (count > 32) {
    isam_bit_writer_put(writer, static_cast<uint32_t>(value >> 32), count - 32);
    count = 32;
  }
  isam_bit_writer_put(writer, static_cast<uint32_t>(value), count);
}
