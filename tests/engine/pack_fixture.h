// Compressed tables for the engine's tests: an index made by nisam_create
// for the fields of a PackedTable (index-only, compressed), the data file
// written by the independent encoder of tests/support/pack_encoder.h, and
// the index's state set to the file's rows and data length.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/pack_encoder.h"

namespace engine_test {

class PackTest : public EngineTest {
 protected:
  // Writes both files.  keys: key clauses of a table description ("key
  // unique 1@f0; ..."), options: the index's table options.
  void write_table(const wz_test::PackedTable& table, const wz_test::PackedImage& image,
                   const std::string& keys = "", uint32_t options = ISAM_OPT_COMPRESSED,
                   uint64_t records = 0) {
    std::string description = "fields";
    for (const wz_test::PackedField& f : table.fields) description += " n" + std::to_string(f.length);
    if (!keys.empty()) description += "; " + keys;
    description += "; index-only; options " + std::to_string(options) + "; data-length " +
                   std::to_string(image.data_length());
    create(description);
    std::string index = wz_test::read_file(index_file());
    put_le(&index, isam_layout::kStateRecords, 4, records ? records : image.rows.size());
    put_le(&index, isam_layout::kStateDataFileLength, 4, image.data_length());
    wz_test::write_file(index_file(), index);
    wz_test::write_file(data_file(), image.file());
  }

  void write_table(const wz_test::PackedTable& table, const std::vector<std::string>& records,
                   const std::string& keys = "") {
    image_ = wz_test::encode_packed(table, records);
    write_table(table, image_, keys);
  }

  isam_info* open_table() { return nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0); }

  // Removes both files, for the next case of a table of cases.
  void remove_table() {
    std::remove(index_file().c_str());
    std::remove(data_file().c_str());
  }

  wz_test::PackedImage image_;
};

// The record as one string of the fields' values.
inline std::string record_of(const isam_info* info, const uchar* record) {
  return std::string(reinterpret_cast<const char*>(record), info->share->base.record_length);
}

}  // namespace engine_test
