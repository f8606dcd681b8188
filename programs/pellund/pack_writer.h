// pellund's output: the one bit writer through which the compressed data
// file is written (a bit_buffer, the compression's file buffer), and the
// writers of everything in the file
// but the rows: the field descriptions, the trees with their values, and
// the 32-byte header.  The byte layout is the engine's
// (engine/pack_header_format.h, engine/pack_row_format.h); its encoders
// produce every field, in the order and with the values chosen here.
//
// The file: 32 header bytes (written last, at offset 0), the field
// descriptions and trees from offset 32 (each tree ends on a byte), the
// rows, then 7 zero bytes.
//
// The file buffer: the engine's bit writer (engine/pack_bits.h) over the
// program's buffer; bits are appended most significant first, values of up
// to 64 bits, gathered in a 32-bit accumulator and stored a word at a time;
// a value wider than its bit count fails the table instead of spilling into
// earlier bits.  The buffer is written out when a word reaches its last 4
// bytes and, while rows are written, before a row that might not fit
// (flush_buffer with the row's reserve), so a row's bytes stay in the buffer
// until its length prefix is filled in; a row starts with nothing waiting
// in the accumulator (each row, and the trees before them, end aligned).
// In test mode nothing reaches the file, yet every position advances as if
// written.
//
// Built by: programs/pellund/pack_writer.cc, programs/pellund/file_buffer.cc.
// Tested by: tests/pellund/pack_writer_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/nisam.h"
#include "engine/nisam_maint.h"
#include "programs/pellund/huff_tree.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/table_group.h"

// Bytes of the output buffer, at least.
inline constexpr size_t FILE_BUFFER_LENGTH = 65528;

// A compression's one output: the engine's bit writer (its pos is the next
// byte of the buffer to store, its file_pos the file position of the
// buffer's first byte) over a buffer of `length` bytes, writing to fd.
struct bit_buffer {
  isam_bit_writer writer;
  int fd;
  uchar* buffer;
  size_t length;
  // Sticky: a write of the buffer failed, a value did not fit its bits, or
  // the file would pass 4 GB.
  int error_on_write;
  // Compute everything, write nothing (may be set at any time).
  bool test_only;
};

// Sets *out up empty on fd with a buffer of FILE_BUFFER_LENGTH bytes, its
// first byte bound for file position file_pos (the program's
// ISAM_PACK_HEADER_LENGTH: the header is written last, in front).  Bytes go
// to the file at their own positions (never with test_only).  0, or 1 when
// the buffer cannot be allocated (reported).
int init_file_buffer(bit_buffer* out, int fd, uint64_t file_pos = 0, bool test_only = false);
// Makes the buffer hold at least `row_bytes` + 8 bytes (its bytes written
// out first when it must grow; bits waiting in the writer stay waiting).
// 0, or 1 when it cannot.
int file_buffer_room(bit_buffer* out, uint64_t row_bytes);
// Writes the buffer out unless more than `needed` bytes remain free (all
// ones: always).  Returns error_on_write.
int flush_buffer(bit_buffer* out, uint64_t needed);
void end_file_buffer(bit_buffer* out);
// Appends the low `count` (1 to 64) bits of value.  A wider value sets
// error_on_write (the table fails); only its low `count` bits are written.
void write_bits(bit_buffer* out, uint64_t value, uint32_t count);
// Pads the bits written with zero bits to a byte.
void flush_bits(bit_buffer* out);
// The file position of the next byte written (bits pending rounded up).
uint64_t file_buffer_position(const bit_buffer* out);

// The field descriptions of the columns for `trees` trees, padded to a
// byte.  0, or 1 when they cannot be encoded.
int write_field_info(bit_buffer* out, const column_stats* columns, uint32_t column_count,
                     uint32_t trees);
// Every numbered tree of the array, in order; *value_bytes := the total
// value bytes of the value trees (for the header).  Returns the total of
// their symbols, or 0 on failure (out of memory, an offset too big,
// reported on `err`; an entry table of the wrong length, reported on
// `report_out`).
uint32_t write_huff_tree(bit_buffer* out, huffman_tree* trees, uint32_t tree_count,
                         uint32_t* value_bytes, FILE* report_out, FILE* err);
// Writes the 32-byte header at offset 0 of out's file (unless testing).
// value_bytes: what write_huff_tree gave; data_length: the file's length
// after the rows, without the 7 closing bytes.  0, or 1 on a failed write.
int write_header(const bit_buffer* out, const table_group* group, uint32_t header_length,
                 uint32_t trees, uint32_t total_symbols, uint32_t value_bytes,
                 uint64_t data_length);
