// Feeds arbitrary bytes to the dynamic-row block decoder and, as a data
// file, to the row readers and the chain deleter of a table with dynamic
// rows (one with blobs, one without, chosen by the input).  The decoder
// must give result bits only, with every decoded length inside its field
// and no block holding more data than its length; the readers must fail with an error number or read a row, staying
// inside the row buffer and the file, and a scan of the whole file must end
// (the engine's sequential reads, and the block scanner with the programs'
// way of passing damage over).
//
// Input: byte 0 chooses the table (bit 0) and whether the read cache is on
// (bit 1); bytes 1 to 4 the delete link; the rest is the data file.
//
// The files live in a private temporary directory, removed at exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dyn_block.h"
#include "engine/dyn_block_format.h"
#include "engine/dyn_chain.h"
#include "engine/dynamic_row.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_iocache.h"
#include "runtime/wz_sys.h"

namespace {

constexpr size_t kPrefix = 5;

std::string private_dir;
isam_info* tables[2];

std::string table_name(int i) { return private_dir + "/t" + std::to_string(i); }

void remove_private_dir() {
  for (int i = 0; i < 2; i++) {
    if (tables[i]) nisam_close(tables[i]);
    unlink((table_name(i) + ".ISM").c_str());
    unlink((table_name(i) + ".ISD").c_str());
  }
  rmdir(private_dir.c_str());
}

isam_info* make_table(int i, std::vector<isam_recinfo> fields) {
  fields.push_back(isam_recinfo{FT_END, 0, nullptr, 0, 0, 0, nullptr});
  if (nisam_create(table_name(i).c_str(), 0, nullptr, fields.data(), 0, 0, 0, 0, 0)) abort();
  isam_info* info = nisam_open(table_name(i).c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info || nisam_lock_database(info, ISAM_LOCK_WRITE)) abort();
  return info;
}

void set_up() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wz_dyn_fuzz.XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  private_dir = pattern;
  atexit(remove_private_dir);
  wz_init();
  wz_progname = "fuzz";
  tables[0] = make_table(0, {{FT_NORMAL, 3, nullptr, 0, 0, 0, nullptr},
                             {FT_END_SPACE, 20, nullptr, 0, 0, 0, nullptr},
                             {FT_SKIP_ZERO, 4, nullptr, 0, 0, 0, nullptr}});
  tables[1] = make_table(1, {{FT_END_SPACE, 10, nullptr, 0, 0, 0, nullptr},
                             {FT_BLOB, 3 + ISAM_BLOB_SLOT, nullptr, 0, 0, 0, nullptr}});
}

void decode_header(const uint8_t* data, size_t size) {
  for (uint8_t expect : {0, 1}) {
    dyn_block_info block{};
    memcpy(block.header, data, std::min(size, sizeof block.header));
    block.expect_continuation = expect;
    uint32_t bits = _nisam_get_block_info(&block, -1, 0);
    if (bits & ~uint32_t{63}) abort();
    if (bits & (ISAM_BLOCK_ERROR | ISAM_BLOCK_FATAL_ERROR)) continue;
    // u3 fields, and one spare byte.
    if (block.block_length > ISAM_MAX_DYN_BLOCK || block.row_length >= ISAM_MAX_DYN_BLOCK ||
        block.data_pos > static_cast<wz_off_t>(ISAM_BLOCK_HEADER_LENGTH))
      abort();
    if (!(bits & ISAM_BLOCK_DELETED) && block.data_length > block.block_length) abort();
  }
}

// Scans the whole file as the programs' row scanners do (a row that
// cannot be read abandoned one byte after its start, damage passed over to
// the next plausible block start), directly or through a read cache of its
// own: every step moves forward, and every row refused says why.
void scan_whole_file(isam_info* info, bool through_cache) {
  io_cache cache;
  if (through_cache && init_io_cache(&cache, info->data_fd, 256, IO_READ, 0, false, 0)) abort();
  isam_dyn_scan scan;
  isam_dyn_scan_start(&scan, info, 0, through_cache ? &cache : nullptr);
  const wz_off_t end = info->share->state.data_file_length;
  std::vector<uchar> row;
  while (scan.pos < end) {
    const wz_off_t at = scan.pos;
    switch (isam_dyn_scan_block(&scan)) {
      case dyn_scan_found::kRow:
        row.resize(scan.chain.row_length);
        if (!isam_dyn_chain_read_row(&scan.chain, row.data())) {
          if (scan.chain.fault == dyn_block_fault::kNone) abort();
          scan.pos = at + 1;
        } else {
          scan.pos = scan.after;
        }
        break;
      case dyn_scan_found::kDamaged:
        scan.pos = scan.resync;
        break;
      default:
        scan.pos = scan.after;
        break;
    }
    if (scan.pos <= at) abort();
  }
  if (through_cache) end_io_cache(&cache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!private_dir.size()) set_up();
  decode_header(data, size);
  if (size < kPrefix) return 0;
  isam_info* info = tables[data[0] & 1];
  isam_state& state = info->share->state;
  const std::string image(reinterpret_cast<const char*>(data + kPrefix), size - kPrefix);
  if (ftruncate(info->data_fd, 0) ||
      pwrite(info->data_fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()))
    abort();
  state.data_file_length = static_cast<uint32_t>(image.size());
  state.delete_link = wz_load_le4(data + 1);
  state.deleted = state.empty_bytes = 0;

  std::vector<uchar> record(info->share->base.record_length);
  // Every position read directly, then a sequential scan.
  for (size_t pos = 0; pos < image.size() && pos < 64; pos++)
    _nisam_read_dynamic_record(info, static_cast<wz_off_t>(pos), record.data());
  bool cache = data[0] & 2;
  if (cache && nisam_extra(info, ISAM_EXTRA_READ_CACHE)) abort();
  nisam_extra(info, ISAM_EXTRA_RESET_POSITION);
  // Every step moves on in the file: at most one per byte.
  size_t steps = 0;
  while (nisam_rrnd(info, record.data(), ISAM_NO_POS) >= 0)
    if (++steps > image.size()) abort();
  if (cache) nisam_extra(info, ISAM_EXTRA_NO_CACHE);
  scan_whole_file(info, cache);
  // Freeing the chain at the start and placing a row: refused or done,
  // never outside the file's bounds.
  delete_dynamic_record(info, 0, false);
  std::vector<uchar> row(ISAM_BLOCK_ROOM_BEFORE + 40 + ISAM_BLOCK_ROOM_AFTER, 0x41);
  write_dynamic_record(info, row.data() + ISAM_BLOCK_ROOM_BEFORE, 40);
  return 0;
}
