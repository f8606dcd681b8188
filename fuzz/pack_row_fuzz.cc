// Feeds arbitrary bytes to the row decoder as one row's bit string, for a
// compressed table with a field for every decoder: byte trees of 256, 17
// and 3 leaves with codes up to 15 bits, a constant and a value tree.  The
// table is opened twice, with quick tables of 9 and of 4 bits: both must
// give the same result and, for a good row, the same record.  The decoder
// reads the fuzzer's own buffer, so a read past the row is caught.
//
// The header is written with the engine's encoders
// (engine/pack_header_format.h); the files live in a private temporary
// directory, removed at exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "engine/pack_bits.h"
#include "engine/pack_header_format.h"
#include "fuzz/fuzz_files.h"
#include "runtime/wz_sys.h"

namespace {

std::string private_dir;
isam_info* handles[2];

struct field_plan {
  uint16_t length;
  uint32_t type, flags, count_bits, tree;
};
// {length, type, flags, count bits or zero count, tree}
constexpr field_plan kFields[] = {
    {8, 0, 0, 0, 0},  {6, 0, 2, 0, 0},  {5, 0, 4, 2, 1},  {4, 0, 6, 1, 1},  {10, 1, 0, 4, 0},
    {10, 1, 1, 4, 2}, {7, 1, 2, 3, 2},  {9, 1, 3, 4, 0},  {10, 2, 0, 4, 0}, {10, 2, 1, 4, 2},
    {7, 2, 2, 3, 2},  {9, 2, 3, 4, 0},  {4, 3, 0, 0, 1},  {4, 3, 4, 1, 1},  {3, 5, 0, 0, 3},
    {4, 6, 0, 0, 4},  {3, 7, 0, 0, 1},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// A tree over symbols[lo, hi), split unevenly so that codes differ in
// length, laid out in pairs (left subtree right behind its pair).
struct tree_plan {
  std::vector<uint16_t> entries;
  uint32_t max_offset = 2;
};

size_t lay_out(const std::vector<uint32_t>& symbols, size_t lo, size_t hi, size_t p,
               tree_plan* plan) {
  size_t split = lo + std::max<size_t>(1, (hi - lo) / 3);
  size_t next = p + 2;
  const size_t ranges[2][2] = {{lo, split}, {split, hi}};
  for (size_t side = 0; side < 2; side++) {
    auto [a, b] = ranges[side];
    if (b - a == 1) {
      plan->entries[p + side] = static_cast<uint16_t>(ISAM_PACK_LEAF | symbols[a]);
    } else {
      uint32_t offset = static_cast<uint32_t>(next - (p + side));
      plan->max_offset = std::max(plan->max_offset, offset);
      plan->entries[p + side] = static_cast<uint16_t>(offset);
      next = lay_out(symbols, a, b, next, plan);
    }
  }
  return next;
}

void encode_tree(isam_pack_bit_writer* writer, const std::vector<uint32_t>& symbols,
                 bool value_tree, const std::string& values, packed_file_header* header) {
  tree_plan plan;
  const uint32_t n = static_cast<uint32_t>(symbols.size());
  plan.entries.resize(n > 1 ? 2 * n - 2 : 0);
  if (n > 1) lay_out(symbols, 0, n, 0, &plan);
  packed_tree_info info{value_tree, value_tree ? 0 : symbols.front(), n,
                        static_cast<uint32_t>(values.size()),
                        max_bit(symbols.back() - (value_tree ? 0 : symbols.front())),
                        max_bit(plan.max_offset)};
  isam_pack_tree_encode(writer, info, plan.entries.data(),
                        reinterpret_cast<const uchar*>(values.data()));
  header->elements += n;
  header->value_bytes += static_cast<uint32_t>(values.size());
}

std::string data_file_image() {
  std::vector<uchar> stream(8192);
  isam_pack_bit_writer writer;
  isam_pack_bits_init(&writer, stream.data(), stream.size());
  packed_file_header header{};
  header.trees = 5;
  header.prefix_bytes = 1;
  header.pointer_bytes = 2;
  for (const field_plan& f : kFields)
    isam_pack_field_encode(&writer, {f.type, f.flags, f.count_bits, f.tree},
                           isam_pack_tree_number_bits(header.trees));
  isam_pack_bits_align(&writer);
  std::vector<uint32_t> all_bytes, letters, few;
  for (uint32_t b = 0; b < 256; b++) all_bytes.push_back(b);
  for (uint32_t b = 'a'; b <= 'q'; b++) letters.push_back(b);
  few = {0, 'x', 'y'};
  encode_tree(&writer, all_bytes, false, "", &header);
  encode_tree(&writer, few, false, "", &header);
  encode_tree(&writer, letters, false, "", &header);
  encode_tree(&writer, {0}, true, "K9!", &header);
  encode_tree(&writer, {0, 1, 2, 3, 4}, true, "alfabravchardeltecho", &header);
  size_t length = isam_pack_bits_align(&writer);
  if (writer.overflow) abort();
  header.header_length = static_cast<uint32_t>(ISAM_PACK_HEADER_LENGTH + length);
  std::string file(ISAM_PACK_HEADER_LENGTH, '\0');
  isam_pack_header_encode(header, reinterpret_cast<uchar*>(file.data()));
  file.append(reinterpret_cast<const char*>(stream.data()), length);
  return file + std::string(7, '\0');
}

void remove_private_dir() {
  for (isam_info* info : handles)
    if (info) nisam_close(info);
  for (const char* name : {"/q9.ISM", "/q9.ISD", "/q4.ISM", "/q4.ISD"})
    unlink((private_dir + name).c_str());
  rmdir(private_dir.c_str());
}

void set_up() {
  private_dir = fuzz_private_dir("wz_row_fuzz");
  atexit(remove_private_dir);
  wz_init();
  wz_progname = "fuzz";

  const std::string image = data_file_image();
  isam_recinfo fields[kFieldCount + 1] = {};
  for (size_t f = 0; f < kFieldCount; f++) fields[f].length = kFields[f].length;
  fields[kFieldCount].type = FT_END;
  const char* names[2] = {"/q9", "/q4"};
  const uint32_t budgets[2] = {9, 4};
  for (int i = 0; i < 2; i++) {
    std::string table = private_dir + names[i];
    if (nisam_create(table.c_str(), 0, nullptr, fields, 0, 0, ISAM_CREATE_INDEX_ONLY,
                     ISAM_OPT_COMPRESSED, static_cast<wz_off_t>(image.size())))
      abort();
    fuzz_write_whole(table + ".ISD", image.data(), image.size());
    nisam_quick_table_bits = budgets[i];
    handles[i] = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
    if (!handles[i] || handles[i]->share->decode_trees[0].quick_table_bits != budgets[i]) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  // The row in a buffer of its own size, so that any read past it is seen.
  std::unique_ptr<uchar[]> row(new uchar[size]);
  if (size) memcpy(row.get(), data, size);
  const uint32_t length = static_cast<uint32_t>(size);
  const size_t record_length = handles[0]->share->base.record_length;
  std::vector<uchar> records[2];
  int results[2];
  for (int i = 0; i < 2; i++) {
    records[i].assign(record_length, 0xA5);
    results[i] = _nisam_pack_rec_unpack(handles[i], records[i].data(), row.get(), length);
    if (results[i] != 0 && (results[i] != -1 || wz_errno != ISAM_E_DATA_CRASHED)) abort();
  }
  if (results[0] != results[1] || (results[0] == 0 && records[0] != records[1])) abort();
  return 0;
}
