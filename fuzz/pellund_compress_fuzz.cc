// Compresses a table of random layout and rows through pellund's calls (the
// test driver of tests/pellund/pack_driver.h) and reads it back through the
// engine: the compression must succeed and give back every live row.
//
// Input: byte 0 chooses the number of columns (1 to 6); one byte per column
// chooses its kind (normal, end space, pre space, skip zero, always zero,
// constant, value list) and its length (1 to 16); one byte the deleted
// rows (every n-th, 0 none); the rest are the rows' bytes, record after
// record (up to 200), each byte below 64 taken as a space and below 96 as
// a zero so that runs of both are common.
//
// The files live in a private temporary directory, removed at exit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "fuzz/fuzz_files.h"
#include "runtime/wz_sys.h"
#include "tests/pellund/pack_driver.h"

namespace {

constexpr size_t kMaxColumns = 6;
constexpr size_t kMaxRows = 200;
constexpr int16_t kKinds[] = {FT_NORMAL,      FT_END_SPACE, FT_PRE_SPACE, FT_SKIP_ZERO,
                              FT_ALWAYS_ZERO, FT_CONSTANT,  FT_VALUE_LIST};

std::string table;

void set_up() {
  wz_init();
  wz_progname = "pellund_compress_fuzz";
  table = fuzz_private_table("pellund_compress");
  atexit([] {
    for (const char* extension : {".TMD", ".TMM"}) unlink((table + extension).c_str());
  });
}

void remove_files() {
  for (const char* extension : {".ISM", ".ISD", ".TMD", ".TMM"})
    unlink((table + extension).c_str());
}

uchar byte_of(uint8_t b) { return b < 64 ? ' ' : b < 96 ? 0 : b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;
  if (size < 3) return 0;
  const size_t columns = 1 + data[0] % kMaxColumns;
  if (size < 2 + columns) return 0;
  std::vector<isam_recinfo> fields;
  size_t record_length = 0;
  for (size_t i = 0; i < columns; i++) {
    isam_recinfo field{};
    field.type = kKinds[data[1 + i] % std::size(kKinds)];
    field.length = static_cast<uint16_t>(1 + (data[1 + i] >> 3) % 16);
    record_length += field.length;
    fields.push_back(field);
  }
  const uint8_t stride = data[1 + columns];
  isam_recinfo end{};
  end.type = FT_END;
  fields.push_back(end);

  remove_files();
  // Fixed-length rows of fewer than 5 bytes cannot be created.
  if (nisam_create(table.c_str(), 0, nullptr, fields.data(), 0, 0, 0, 0, 0)) return 0;
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) abort();
  // (Creation may store a one-byte skip-zero field whole, as a plain one.)
  const bool dynamic = info->share->data_type == ISAM_DATA_DYNAMIC;

  std::vector<std::string> rows, live;
  const uint8_t* bytes = data + 2 + columns;
  const size_t left = size - 2 - columns;
  for (size_t r = 0; r < kMaxRows && (r + 1) * record_length <= left; r++) {
    std::string row;
    size_t pos = 0;
    for (const isam_recinfo* field = info->share->fields; field->type != FT_END; field++) {
      for (size_t k = 0; k < field->length; k++) {
        // A dynamic-row table stores no "always zero" column.
        const uchar b = byte_of(bytes[r * record_length + pos + k]);
        row += static_cast<char>(dynamic && field->type == FT_ALWAYS_ZERO ? 0 : b);
      }
      pos += field->length;
    }
    if (!dynamic && row[0] == 0) row[0] = 'r';  // a fixed-length row starting with 0 is deleted
    rows.push_back(row);
  }

  for (const std::string& row : rows)
    if (nisam_write(info, reinterpret_cast<const uchar*>(row.data()))) abort();
  std::string record(record_length, '\0');
  auto* buffer = reinterpret_cast<uchar*>(record.data());
  size_t index = 0;
  for (int result; (result = nisam_rrnd(info, buffer, ISAM_NO_POS)) >= 0; index++) {
    if (result || record != rows[index]) abort();
    if (stride && index % stride == 0) {
      if (nisam_delete(info, buffer)) abort();
    } else {
      live.push_back(rows[index]);
    }
  }
  if (nisam_close(info)) abort();

  info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info || nisam_lock_database(info, ISAM_LOCK_WRITE)) abort();
  table_group group{};
  group.tables = &info;
  group.count = 1;
  const pellund_test::Compressed compressed =
      pellund_test::compress_group(&group, table + ".TMD", table + ".TMM");
  if (compressed.result != 0 || nisam_close(info)) abort();
  if (rename((table + ".TMD").c_str(), (table + ".ISD").c_str()) ||
      rename((table + ".TMM").c_str(), (table + ".ISM").c_str()))
    abort();
  int error = 0;
  if (pellund_test::engine_rows(table, &error) != live || error) abort();
  return 0;
}
