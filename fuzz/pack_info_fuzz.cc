// Feeds arbitrary bytes to a compressed table's open as its data file (the
// index, made once, has five fields of 4, 10, 6, 4 and 3 bytes and a
// unique key on the first; its state's data length is the input's length
// less the 7 closing bytes).  An open must fail with an error number or
// give decoding trees the decoders can trust; then every row is read in
// sequence from the file and from a mapping of it, and both readings must
// agree.  Every allocation, descriptor and mapping must be given back.
//
// The files live in a private temporary directory, removed at exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_pack.h"
#include "engine/nisam_records.h"
#include "fuzz/fuzz_files.h"
#include "runtime/wz_sys.h"

namespace {

constexpr size_t kClosingBytes = 7;
constexpr size_t kStateDataLength = 32;
constexpr uint16_t kLengths[] = {4, 10, 6, 4, 3};

std::string table;

void set_up() {
  table = fuzz_private_table("wz_pack_fuzz");
  wz_init();
  wz_progname = "fuzz";

  isam_recinfo fields[6] = {};
  for (size_t f = 0; f < 5; f++) fields[f].length = kLengths[f];
  fields[5].type = FT_END;
  isam_keydef key{};
  key.flag = ISAM_KEY_UNIQUE;
  key.segment_count = 1;
  key.seg[0] = isam_keyseg{ISAM_KT_BINARY, 0, 0, 4};
  key.seg[1] = isam_keyseg{ISAM_KT_END, 0, 0, 0};
  if (nisam_create(table.c_str(), 1, &key, fields, 0, 0, ISAM_CREATE_INDEX_ONLY,
                   ISAM_OPT_COMPRESSED, 1000))
    abort();
}

void set_data_length(uint32_t length) {
  int fd = open((table + ".ISM").c_str(), O_WRONLY);
  if (fd < 0) abort();
  uint8_t bytes[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  if (pwrite(fd, bytes, 4, kStateDataLength) != 4) abort();
  close(fd);
}

// What open promised the decoders (engine/nisam_pack.h).
void check(const isam_info* info) {
  const isam_share* share = info->share;
  if (share->pack_prefix_bytes < 1 || share->pack_prefix_bytes > 3) abort();
  if (share->active_pointer_bytes < 2 || share->active_pointer_bytes > 4) abort();
  if (share->base.packed_record_length < share->max_pack_row) abort();
  for (uint32_t f = 0; f < share->base.fields; f++) {
    const isam_recinfo& field = share->fields[f];
    if (!field.unpack || !field.huff_tree) abort();
    const decode_tree& tree = *field.huff_tree;
    if (tree.quick_table_bits > ISAM_MAX_QUICK_TABLE_BITS) abort();
    if (field.base_type <= 3 && tree.quick_table_bits == 0) abort();
  }
}

struct reading {
  int result;
  int error;
  std::vector<uchar> record;
};

// Every row from the first on, while the reads succeed.
std::vector<reading> read_all(isam_info* info) {
  std::vector<reading> out;
  std::vector<uchar> record(info->share->base.record_length);
  wz_off_t pos = info->share->data_start;
  for (bool more = true; more;) {
    int result = info->share->read_rnd(info, record.data(), pos, !out.empty());
    out.push_back({result, result ? wz_errno : 0, result ? std::vector<uchar>() : record});
    more = result == 0;
    if (more && info->next_pos <= pos) abort();
    pos = info->next_pos;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  fuzz_write_whole(table + ".ISD", data, size);
  set_data_length(size >= kClosingBytes ? static_cast<uint32_t>(size - kClosingBytes) : 0);
  int32_t files = wz_file_opened;
  if (isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0)) {
    check(info);
    std::vector<reading> from_file = read_all(info);
    if (_nisam_memmap_file(info)) {
      std::vector<reading> from_mapping = read_all(info);
      if (from_mapping.size() != from_file.size()) abort();
      for (size_t i = 0; i < from_file.size(); i++)
        if (from_file[i].result != from_mapping[i].result ||
            from_file[i].error != from_mapping[i].error ||
            from_file[i].record != from_mapping[i].record)
          abort();
    }
    if (nisam_close(info) != 0) abort();
  } else if (wz_errno == 0) {
    abort();
  }
  if (wz_file_opened != files || nisam_open_list != nullptr) abort();
  return 0;
}
