// Runs torvane's check mode (file sizes, free chains, every key tree, the
// data file's walk) on a small table of each row format with bytes of its
// files changed.  Every check must end with a result: no crash, no hang,
// no read or write outside its buffers.
//
// The tables, made once: fixed rows and dynamic rows (rows updated to
// outgrow their blocks, some deleted) written through the engine, and a
// compressed table whose data file is written with the engine's encoders
// of the compressed header, each with a unique and a non-unique index.
//
// Input: byte 0 chooses the table (modulo 3); byte 1 the options: bit 0
// --extend-check, bit 1 --verbose, bit 2 --information, bit 3 --analyze,
// bit 4 --quick; then changes of 3 bytes each: a u16 offset (little-endian;
// bit 15 chooses the data file, the rest is taken modulo the file's
// length) and the byte to put there.
//
// The files live in a private temporary directory, removed at exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

namespace {

constexpr int kTables = 3;

std::string private_dir;
std::string bytes[kTables][2];  // each table's index and data file
FILE* null_stream;

std::string table_name(int i) { return private_dir + "/t" + std::to_string(i); }
std::string checked() { return private_dir + "/checked"; }

std::string read_whole(const std::string& name) {
  std::string out;
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) abort();
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  fclose(f);
  return out;
}

void remove_private_dir() {
  for (const std::string& name : {table_name(0), table_name(1), table_name(2), checked()}) {
    unlink((name + ".ISM").c_str());
    unlink((name + ".ISD").c_str());
  }
  rmdir(private_dir.c_str());
}

isam_recinfo field(int16_t type, uint16_t length) {
  return isam_recinfo{type, length, nullptr, 0, 0, 0, nullptr};
}

isam_keydef key(uint8_t flag, isam_keyseg seg) {
  isam_keydef k{};
  k.flag = flag;
  k.seg[0] = seg;
  return k;
}

// A record of the uncompressed tables: a u32 id, then text of `length`
// letters padded with spaces to 20 bytes.
std::string record(uint32_t id, uint32_t length) {
  std::string r(4, '\0');
  for (int b = 0; b < 4; b++) r[b] = static_cast<char>(id >> (8 * b));
  for (uint32_t i = 0; i < 20; i++) r += i < length ? static_cast<char>('a' + (id + i) % 26) : ' ';
  r[0] = static_cast<char>(r[0] | 1);  // a fixed row never starts with byte 0
  return r;
}

// Fixed (type normal) or dynamic (end-space text) rows; 24 rows, every
// third updated to a longer text, every fifth deleted.
void make_uncompressed(int i, int16_t text_type) {
  isam_recinfo fields[] = {field(FT_NORMAL, 4), field(text_type, 20), field(FT_END, 0)};
  isam_keydef keys[] = {key(ISAM_KEY_UNIQUE, {ISAM_KT_UINT32, 0, 0, 4}),
                        key(0, {ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 4, 20})};
  const std::string name = table_name(i);
  if (nisam_create(name.c_str(), 2, keys, fields, 0, 0, 0, 0, 0)) abort();
  isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info || nisam_lock_database(info, ISAM_LOCK_WRITE)) abort();
  std::vector<wz_off_t> rows;
  for (uint32_t id = 0; id < 24; id++) {
    std::string r = record(id * 2 + 2, id % 7);
    if (nisam_write(info, reinterpret_cast<uchar*>(r.data()))) abort();
    rows.push_back(info->last_pos);
  }
  std::string old(info->share->base.record_length, '\0');
  for (uint32_t id = 0; id < 24; id++) {
    if (id % 3 && id % 5) continue;
    if (nisam_rrnd(info, reinterpret_cast<uchar*>(old.data()), rows[id])) abort();
    std::string r = record(id * 2 + 2, 20);
    if (id % 5 == 0 ? nisam_delete(info, reinterpret_cast<uchar*>(old.data()))
                    : nisam_update(info, reinterpret_cast<uchar*>(old.data()),
                                   reinterpret_cast<uchar*>(r.data())))
      abort();
  }
  if (nisam_lock_database(info, ISAM_LOCK_NONE) || nisam_close(info)) abort();
}

// A compressed table of 8 rows of two 4-byte fields: the first one of 8
// distinct values (a value tree, 3 bits), the second bytes of 'a' and 'b'
// (a byte tree, one bit a byte); each row one byte behind a 1-byte prefix.
void make_compressed(int i) {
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

  isam_recinfo fields[] = {field(FT_NORMAL, 4), field(FT_NORMAL, 4), field(FT_END, 0)};
  isam_keydef keys[] = {key(ISAM_KEY_UNIQUE, {ISAM_KT_BINARY, 0, 0, 4}),
                        key(0, {ISAM_KT_BINARY, 0, 4, 4})};
  const std::string name = table_name(i);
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

void set_up() {
  private_dir = fuzz_private_dir("wz_torvane_check_fuzz");
  atexit(remove_private_dir);
  wz_init();
  wz_progname = "fuzz";
  make_uncompressed(0, FT_NORMAL);
  make_uncompressed(1, FT_END_SPACE);
  make_compressed(2);
  for (int i = 0; i < kTables; i++) {
    bytes[i][0] = read_whole(table_name(i) + ".ISM");
    bytes[i][1] = read_whole(table_name(i) + ".ISD");
  }
  wz_end(0);
  null_stream = fopen("/dev/null", "w");
  if (!null_stream) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (private_dir.empty()) set_up();
  if (size < 2) return 0;
  std::string files[2] = {bytes[data[0] % kTables][0], bytes[data[0] % kTables][1]};
  for (size_t at = 2; at + 3 <= size; at += 3) {
    const uint32_t offset = data[at] | (data[at + 1] << 8);
    std::string& file = files[offset >> 15];
    if (!file.empty()) file[(offset & 0x7FFF) % file.size()] = static_cast<char>(data[at + 2]);
  }
  fuzz_write_whole(checked() + ".ISM", files[0].data(), files[0].size());
  fuzz_write_whole(checked() + ".ISD", files[1].data(), files[1].size());

  std::vector<std::string> args = {"torvane"};
  const char* options[] = {"-e", "-v", "-i", "-a", "-q"};
  for (int bit = 0; bit < 5; bit++)
    if (data[1] & (1 << bit)) args.push_back(options[bit]);
  args.push_back(checked());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  cli_run run{null_stream, null_stream, 0, nullptr, nullptr};
  torvane_main(&run, static_cast<int>(args.size()), argv.data());
  return 0;
}
