// Feeds arbitrary bytes to the key-page cursor as a page of one of the
// indexes of two tables (fixed keys; prefix- and space-packed text with a
// number; prefix-packed binary with space-packed text; descending
// space-packed numeric text), the tables differing in their pointer
// widths.  The cursor must refuse the page with a fault or walk it: every
// key inside the key buffer, each step forward and inside the used part,
// the data and child pointers it names inside the entry it read, and a
// walk that is not refused ends exactly at the used end.
//
// Input: byte 0 chooses the table (bit 0) and the index (bits 1 and 2);
// the rest is the page (cut to, or filled with zeros up to, the index's
// page length).
//
// The files live in a private temporary directory, removed at exit.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/keypage_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "fuzz/fuzz_files.h"
#include "runtime/wz_sys.h"

namespace {

constexpr int kTables = 2;
constexpr uint32_t kKeys = 4;

std::string private_dir;
isam_info* tables[kTables];

std::string table_name(int i) { return private_dir + "/t" + std::to_string(i); }

void remove_private_dir() {
  for (int i = 0; i < kTables; i++) {
    if (tables[i]) nisam_close(tables[i]);
    unlink((table_name(i) + ".ISM").c_str());
    unlink((table_name(i) + ".ISD").c_str());
  }
  rmdir(private_dir.c_str());
}

isam_keydef key(uint8_t flag, std::vector<isam_keyseg> segments) {
  isam_keydef k{};
  k.flag = flag;
  for (size_t i = 0; i < segments.size(); i++) k.seg[i] = segments[i];
  return k;
}

// Fields n4 n10 n8 n5 n6; the row estimate sets the pointer widths.
isam_info* make_table(int i, uint32_t rows) {
  std::vector<isam_recinfo> fields;
  for (uint16_t length : {4, 10, 8, 5, 6})
    fields.push_back(isam_recinfo{FT_NORMAL, length, nullptr, 0, 0, 0, nullptr});
  fields.push_back(isam_recinfo{FT_END, 0, nullptr, 0, 0, 0, nullptr});
  isam_keydef keys[kKeys] = {
      key(0, {{ISAM_KT_INT32, 0, 0, 4}}),
      key(ISAM_KEY_PREFIX_PACKED,
          {{ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 4, 10}, {ISAM_KT_INT16, 0, 14, 2}}),
      key(ISAM_KEY_PREFIX_PACKED,
          {{ISAM_KT_BINARY, 0, 14, 8}, {ISAM_KT_TEXT, ISAM_SEG_SPACE_PACKED, 22, 5}}),
      key(ISAM_KEY_UNIQUE,
          {{ISAM_KT_NUM_TEXT, ISAM_SEG_SPACE_PACKED | ISAM_SEG_DESCENDING, 27, 6}}),
  };
  if (nisam_create(table_name(i).c_str(), kKeys, keys, fields.data(), rows, 0, 0, 0, 0)) abort();
  isam_info* info = nisam_open(table_name(i).c_str(), ISAM_MODE_READ_ONLY, 0);
  if (!info) abort();
  return info;
}

void set_up() {
  private_dir = fuzz_private_dir("wz_page_cursor_fuzz");
  atexit(remove_private_dir);
  wz_init();
  wz_progname = "fuzz";
  tables[0] = make_table(0, 0);
  tables[1] = make_table(1, 50000000);
}

bool inside(const uchar* p, const uchar* from, const uchar* to) { return p >= from && p < to; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!private_dir.size()) set_up();
  if (size < 1) return 0;
  isam_info* info = tables[data[0] & 1];
  isam_keydef* keydef = &info->share->keydefs[(data[0] >> 1) % kKeys];
  std::vector<uchar> page(keydef->block_length, 0);
  memcpy(page.data(), data + 1, std::min<size_t>(size - 1, page.size()));
  // Exactly the table's key buffer, so that any overrun is caught.
  std::vector<uchar> key(info->share->base.max_key_length);

  isam_page_cursor cursor;
  if (!isam_page_cursor_start(&cursor, info, keydef, page.data(), key.data())) {
    if (cursor.fault == key_page_fault::kNone) abort();
    return 0;
  }
  uchar* const first = page.data();
  if (cursor.end > first + page.size() || cursor.at > cursor.end) abort();
  const uint32_t data_width = info->share->active_pointer_bytes;
  const uchar* before = cursor.at;
  while (isam_page_cursor_next(&cursor)) {
    if (cursor.at <= before || cursor.at > cursor.end) abort();
    if (cursor.key_length + cursor.child_width > key.size()) abort();
    if (cursor.data_at < before || cursor.data_at + data_width > cursor.at) abort();
    if (cursor.child_width && (!inside(cursor.child_at, before, cursor.at) ||
                               cursor.child_at + cursor.child_width != cursor.at))
      abort();
    before = cursor.at;
  }
  if (cursor.fault == key_page_fault::kNone ? cursor.at != cursor.end
                                            : cursor.fault != key_page_fault::kBadKey ||
                                                  first + cursor.fault_offset != cursor.at)
    abort();
  return 0;
}
