// Tables for pellund's tests: made from a description, filled with the
// given rows through the engine (some deleted afterwards), opened
// read-write and write-locked as pellund holds them, and read as one group.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "programs/pellund/pack_stats.h"
#include "programs/pellund/table_group.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"

namespace pellund_test {

class PellundTest : public engine_test::EngineTest {
 protected:
  void TearDown() override {
    for (isam_info* info : handles_) EXPECT_EQ(nisam_close(info), 0);
    handles_.clear();
    delete_queue(&queue_);
  }

  // Creates table `name` (in the test's folder) and writes `rows` in order
  // (each as long as the record); then deletes the rows whose indexes are
  // in `deleted`, leaving them in the data file.
  void make_table(const std::string& name, const std::string& description,
                  const std::vector<std::string>& rows, const std::set<size_t>& deleted = {}) {
    const std::string path = dir_.file(name);
    ASSERT_EQ(wz_test::create_table(path, description), 0) << description << ": " << wz_errno;
    isam_info* info = nisam_open(path.c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info, nullptr) << wz_errno;
    for (const std::string& row : rows) {
      ASSERT_EQ(row.size(), info->share->base.record_length);
      ASSERT_EQ(nisam_write(info, reinterpret_cast<const uchar*>(row.data())), 0) << wz_errno;
    }
    std::string record(info->share->base.record_length, '\0');
    auto* buffer = reinterpret_cast<uchar*>(record.data());
    size_t index = 0;
    for (int result; (result = nisam_rrnd(info, buffer, ISAM_NO_POS)) >= 0;) {
      ASSERT_EQ(result, 0) << wz_errno;
      if (deleted.count(index++)) {
        ASSERT_EQ(nisam_delete(info, buffer), 0) << wz_errno;
      }
    }
    ASSERT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    ASSERT_EQ(nisam_close(info), 0);
  }

  // Opens a table read-write and write-locks it, as pellund does; closed
  // after the test.
  isam_info* open_locked(const std::string& name) {
    isam_info* info = nisam_open(dir_.file(name).c_str(), ISAM_MODE_READ_WRITE, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (!info) return nullptr;
    EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
    handles_.push_back(info);
    return info;
  }

  // A group of the tables opened by open_locked, in that order.
  table_group group() {
    table_group g{};
    g.tables = handles_.data();
    g.count = static_cast<uint32_t>(handles_.size());
    return g;
  }

  // The compression's queue as the program creates it.
  void make_queue() {
    ASSERT_EQ(init_queue(&queue_, 256, 0, false, compare_huff_elements, nullptr), 0);
  }

  // The steps' reports on the process's streams (which a test captures),
  // with the switches below.
  pack_report report() const { return {stdout, stderr, progress_, verbose_}; }

  std::vector<isam_info*> handles_;
  wz_queue queue_{};
  uint32_t checksum_ = 0;  // what get_statistic gave
  bool verbose_ = false;
  bool progress_ = false;
};

// The first column of the tests' tables ("n5"): fixed-length rows must
// not start with a zero byte.
inline const std::string kHead = "ROWID";

// n copies of a row made of the given column values.
inline std::vector<std::string> repeat(const std::string& row, size_t n) {
  return std::vector<std::string>(n, row);
}

}  // namespace pellund_test
