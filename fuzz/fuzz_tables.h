// Small valid tables the fuzz targets start from, and what the targets do
// with their files: read them whole, change a table's state block, run a
// program's logic in-process.  Any failure to build a table ends the
// process (a fuzz target cannot go on without its tables).
//
// The tables, written through the engine:
//   uncompressed  a u32 id (unique key) and a 20-byte text (non-unique,
//                 space-packed key), fixed rows (FT_NORMAL) or dynamic
//                 rows (FT_END_SPACE); every third row updated to a longer
//                 text, so that dynamic rows outgrow their first blocks,
//                 every fifth deleted.
//   compressed    8 rows of two 4-byte fields: the first of 8 distinct
//                 values (a value tree, 3 bits), the second bytes of 'a'
//                 and 'b' (a byte tree, one bit a byte); each row one byte
//                 behind a 1-byte prefix; a unique and a non-unique key.
//                 The data file is written with the engine's encoders of
//                 the compressed header.
//
// Built by: header only, included by the fuzz targets of fuzz/.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/header_format.h"
#include "engine/key_format.h"
#include "engine/key_insert.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "engine/pack_header_format.h"
#include "engine/pack_row_format.h"
#include "engine/setup.h"
#include "fuzz/fuzz_files.h"
#include "programs/cli/cli.h"
#include "runtime/wz_file.h"

inline std::string fuzz_read_whole(const std::string& name) {
  std::string out;
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) abort();
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  fclose(f);
  return out;
}

inline isam_recinfo fuzz_field(int16_t type, uint16_t length) {
  return isam_recinfo{type, length, nullptr, 0, 0, 0, nullptr};
}

inline isam_keydef fuzz_key(uint8_t flag, isam_keyseg seg) {
  isam_keydef k{};
  k.flag = flag;
  k.seg[0] = seg;
  return k;
}

// A record of the uncompressed tables: a u32 id, then text of `length`
// letters padded with spaces to 20 bytes.
inline std::string fuzz_record(uint32_t id, uint32_t length) {
  std::string r(4, '\0');
  for (int b = 0; b < 4; b++) r[b] = static_cast<char>(id >> (8 * b));
  for (uint32_t i = 0; i < 20; i++) r += i < length ? static_cast<char>('a' + (id + i) % 26) : ' ';
  r[0] = static_cast<char>(r[0] | 1);  // a fixed row never starts with byte 0
  return r;
}

// The uncompressed table `name` of `rows` rows with text fields of
// text_type (FT_NORMAL: fixed rows, FT_END_SPACE: dynamic rows).
inline void fuzz_make_uncompressed(const std::string& name, int16_t text_type, uint32_t rows) {
  isam_recinfo fields[] = {fuzz_field(FT_NORMAL, 4), fuzz_field(text_type, 20),
                           fuzz_field(FT_END, 0)};
  isam_keydef keys[] = {fuzz_key(ISAM_KEY_UNIQUE, {ISAM_KT_UINT32, 0, 0, 4}),
                        fuzz_key(0, {ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 4, 20})};
  if (nisam_create(name.c_str(), 2, keys, fields, 0, 0, 0, 0, 0)) abort();
  isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info || nisam_lock_database(info, ISAM_LOCK_WRITE)) abort();
  std::vector<wz_off_t> positions;
  for (uint32_t id = 0; id < rows; id++) {
    std::string r = fuzz_record(id * 2 + 2, id % 7);
    if (nisam_write(info, reinterpret_cast<uchar*>(r.data()))) abort();
    positions.push_back(info->last_pos);
  }
  std::string old(info->share->base.record_length, '\0');
  for (uint32_t id = 0; id < rows; id++) {
    if (id % 3 && id % 5) continue;
    if (nisam_rrnd(info, reinterpret_cast<uchar*>(old.data()), positions[id])) abort();
    std::string r = fuzz_record(id * 2 + 2, 20);
    if (id % 5 == 0 ? nisam_delete(info, reinterpret_cast<uchar*>(old.data()))
                    : nisam_update(info, reinterpret_cast<uchar*>(old.data()),
                                   reinterpret_cast<uchar*>(r.data())))
      abort();
  }
  if (nisam_lock_database(info, ISAM_LOCK_NONE) || nisam_close(info)) abort();
}

// The compressed table `name` (see the top of this file).
inline void fuzz_make_compressed(const std::string& name) {
  uchar head[256] = {};
  isam_pack_bit_writer w;
  isam_pack_bits_init(&w, head + ISAM_PACK_HEADER_LENGTH, sizeof head - ISAM_PACK_HEADER_LENGTH);
  const uint32_t tree_bits = isam_pack_tree_number_bits(2);
  isam_pack_field_encode(&w, {6, 0, 0, 0}, tree_bits);
  isam_pack_field_encode(&w, {0, 0, 0, 1}, tree_bits);
  isam_pack_bits_align(&w);
  const uint16_t value_entries[14] = {2,      3,      4,      5,      6,      7,      0x8000,
                                      0x8001, 0x8002, 0x8003, 0x8004, 0x8005, 0x8006, 0x8007};
  std::string values;
  for (int v = 0; v < 8; v++) values += "val" + std::to_string(v);
  isam_pack_tree_encode(&w, {1, 0, 8, 32, 3, 3}, value_entries,
                        reinterpret_cast<const uchar*>(values.data()));
  const uint16_t byte_entries[2] = {0x8000 | 'a', 0x8000 | 'b'};
  isam_pack_tree_encode(&w, {0, 'a', 2, 0, 1, 1}, byte_entries, nullptr);
  const uint32_t header_length =
      ISAM_PACK_HEADER_LENGTH + static_cast<uint32_t>(isam_pack_bits_align(&w));
  isam_pack_header_encode({header_length, 1, 1, 10, 32, 2, 1, 2}, head);

  std::string data(reinterpret_cast<char*>(head), header_length);
  std::vector<std::string> records;
  uint32_t crc = 0;
  for (uint32_t row = 0; row < 8; row++) {
    const uint32_t letters = (row * 5) & 0xF;
    std::string r = values.substr(4 * row, 4);
    for (int b = 3; b >= 0; b--) r += (letters >> b) & 1 ? 'b' : 'a';
    records.push_back(r);
    crc ^= _nisam_checksum(reinterpret_cast<const uchar*>(r.data()), r.size());
    data += static_cast<char>(1);
    data += static_cast<char>(row << 5 | letters << 1);
  }
  const uint32_t data_length = static_cast<uint32_t>(data.size());
  data.append(ISAM_PACK_FILE_TAIL, '\0');

  isam_recinfo fields[] = {fuzz_field(FT_NORMAL, 4), fuzz_field(FT_NORMAL, 4),
                           fuzz_field(FT_END, 0)};
  isam_keydef keys[] = {fuzz_key(ISAM_KEY_UNIQUE, {ISAM_KT_BINARY, 0, 0, 4}),
                        fuzz_key(0, {ISAM_KT_BINARY, 0, 4, 4})};
  if (nisam_create(name.c_str(), 2, keys, fields, 0, 0, ISAM_CREATE_INDEX_ONLY, ISAM_OPT_COMPRESSED,
                   data_length))
    abort();
  fuzz_write_whole(name + ".ISD", data.data(), data.size());
  isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) abort();
  isam_state& state = info->share->state;
  state.records = state.split = 8;
  state.data_file_length = data_length;
  for (uint32_t k = 0; k < 2; k++)
    for (uint32_t row = 0; row < 8; row++) {
      uchar built[ISAM_MAX_KEY_BUFFER];
      _nisam_make_key(info, k, built, reinterpret_cast<const uchar*>(records[row].data()),
                      static_cast<wz_off_t>(header_length + 2 * row));
      if (_nisam_ck_write(info, k, built)) abort();
    }
  // Compressed tables keep their row checksum in the state; their handles
  // never write it back, so it is written here.
  state.writer_stamp = crc;
  uchar image[ISAM_STATE_LENGTH];
  isam_state_encode(state, image);
  if (wz_pwrite(info->share->index_fd, image, info->share->state_length, 0, WZ_ALL_OR_ERROR))
    abort();
  if (nisam_close(info)) abort();
}

// A table's state block as the index file holds it, to be written back
// with some of its fields changed.
struct fuzz_state_block {
  isam_state state;        // as decoded at open, file header included
  uint32_t stored_length;  // bytes of the block in the index file
  uint32_t key_start;      // first key page
};

inline fuzz_state_block fuzz_read_state(const std::string& name) {
  isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_ONLY, 0);
  if (!info) abort();
  fuzz_state_block block{info->share->state, info->share->state_length,
                         info->share->base.key_start};
  if (nisam_close(info)) abort();
  return block;
}

// Writes state over the start of the index file's bytes.
inline void fuzz_put_state(const fuzz_state_block& block, const isam_state& state,
                           std::string* index_file) {
  uchar image[ISAM_STATE_LENGTH];
  isam_state_encode(state, image);
  const size_t length =
      block.stored_length < ISAM_STATE_LENGTH ? block.stored_length : ISAM_STATE_LENGTH;
  if (index_file->size() < length) abort();
  index_file->replace(0, length, reinterpret_cast<const char*>(image), length);
}

// Writes the table `name`: its index file and its data file.
inline void fuzz_write_table(const std::string& name, const std::string& index_file,
                             const std::string& data_file) {
  fuzz_write_whole(name + ".ISM", index_file.data(), index_file.size());
  fuzz_write_whole(name + ".ISD", data_file.data(), data_file.size());
}

// A command line: the program's name, the options whose bit (from bit 0 in
// the order given) is set in flags, then the table's name.
inline std::vector<std::string> fuzz_command(const char* program, uint32_t flags,
                                             std::initializer_list<const char*> options,
                                             const std::string& name) {
  std::vector<std::string> words = {program};
  uint32_t bit = 1;
  for (const char* option : options) {
    if (flags & bit) words.push_back(option);
    bit <<= 1;
  }
  words.push_back(name);
  return words;
}

// Runs a program's logic on the words (words[0] the program's name), its
// reports into stream.  The words stay alive until the next run: the
// runtime's program name and the parser's text variables point into them.
inline int fuzz_run_program(cli_entry entry, std::vector<std::string> words, FILE* stream) {
  static std::vector<std::string> kept;
  static std::vector<char*> argv;
  kept = std::move(words);
  argv.clear();
  for (std::string& word : kept) argv.push_back(word.data());
  argv.push_back(nullptr);
  cli_run run{stream, stream, 0, nullptr, nullptr};
  return entry(&run, static_cast<int>(kept.size()), argv.data());
}
