// pellund's output: the one bit writer through which the compressed data
// file is written (file_buffer), and the writers of everything in the file
// but the rows: the field descriptions, the trees with their values, and
// the 32-byte header.  The byte layout is the engine's
// (engine/pack_header_format.h, engine/pack_row_format.h); its encoders
// produce every field, in the order and with the values chosen here.
//
// The file: 32 header bytes (written last, at offset 0), the field
// descriptions and trees from offset 32 (each tree ends on a byte), the
// rows, then 7 zero bytes.
//
// file_buffer: the engine's bit writer (engine/pack_bits.h) over the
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

// The program's one output: the engine's bit writer (its pos is the next
// byte of the buffer to store, its file_pos the file position of the
// buffer's first byte) over a buffer of `length` bytes, writing to fd.
struct bit_buffer {
  isam_bit_writer writer;
  int fd;
  uchar* buffer;
  size_t length;
};

extern bit_buffer file_buffer;
// Total value bytes of the value trees written (for the header).
extern uint32_t intervall_length;
// Sticky: a write of the buffer failed, a value did not fit its bits, or
// the file would pass 4 GB.
extern int error_on_write;
// Compute everything, write nothing.
extern uint32_t test_only;

// Sets file_buffer up empty on fd with a buffer of FILE_BUFFER_LENGTH
// bytes, its first byte bound for file position file_pos (the program's
// ISAM_PACK_HEADER_LENGTH: the header is written last, in front).  Bytes go
// to the file at their own positions (never in test mode).  0, or 1 when
// the buffer cannot be allocated (reported).
int init_file_buffer(int fd, uint64_t file_pos = 0);
// Makes the buffer hold at least `row_bytes` + 8 bytes (its bytes written
// out first when it must grow; bits waiting in the writer stay waiting).
// 0, or 1 when it cannot.
int file_buffer_room(uint64_t row_bytes);
// Writes the buffer out unless more than `needed` bytes remain free (all
// ones: always).  Returns error_on_write.
int flush_buffer(uint64_t needed);
void end_file_buffer();
// Appends the low `count` (1 to 64) bits of value.  A wider value sets
// error_on_write (the table fails); only its low `count` bits are written.
void write_bits(uint64_t value, uint32_t count);
// Pads the bits written with zero bits to a byte.
void flush_bits();
// The file position of the next byte written (bits pending rounded up).
uint64_t file_buffer_position();

// The field descriptions of the columns for `trees` trees, padded to a
// byte.  0, or 1 when they cannot be encoded.
int write_field_info(const column_stats* columns, uint32_t column_count, uint32_t trees);
// Every numbered tree of the array, in order; sets intervall_length.
// Returns the total of their symbols, or 0 on failure (out of memory, an
// offset too big, reported on `err`; an entry table of the wrong length,
// reported on `out`).
uint32_t write_huff_tree(huffman_tree* trees, uint32_t tree_count, FILE* out, FILE* err);
// Writes the 32-byte header at offset 0 (unless testing).  data_length:
// the file's length after the rows, without the 7 closing bytes.  0, or 1
// on a failed write.
int write_header(const table_group* group, uint32_t header_length, uint32_t trees,
                 uint32_t total_symbols, uint64_t data_length);
