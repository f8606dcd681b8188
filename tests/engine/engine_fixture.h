// Shared pieces of the engine's tests (whose main, in
// tests/support/runtime_test_main.cc, sets up the runtime once per program):
// a temporary directory per test (with the operations log in it, for tests
// that log, or one opened table), the independent header reader
// (header_oracle.py), byte patches of index files and text fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/support/isam_layout.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace engine_test {

// Every field of an index-file header, as the Python reader sees it.
using HeaderFields = std::map<std::string, int64_t>;

// The fields of several files, in their order, from one run of the reader.
inline std::vector<HeaderFields> read_header_oracle(const std::vector<std::string>& index_files) {
  std::string command = "python3 '" + wz_test::source_dir() + "/tests/engine/header_oracle.py'";
  for (const std::string& file : index_files) command += " '" + file + "'";
  int status = -1;
  std::string out = wz_test::run_command(command, &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<HeaderFields> all(index_files.size() > 1 ? 0 : 1);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0) {
      all.emplace_back();
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos && !all.empty())
      all.back()[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
  }
  EXPECT_EQ(all.size(), index_files.size()) << out;
  all.resize(index_files.size());
  return all;
}

inline HeaderFields read_header_oracle(const std::string& index_file) {
  return read_header_oracle(std::vector<std::string>{index_file})[0];
}

using wz_test::le_bytes;

// Text right-aligned in `width` bytes, spaces before: a numeric text field.
inline std::string right_aligned(const std::string& text, size_t width) {
  return std::string(width - text.size(), ' ') + text;
}

using wz_test::get_le;
using wz_test::put_le;
namespace isam_layout = wz_test::isam_layout;

// A temporary directory and the table name "t" in it.
class EngineTest : public ::testing::Test {
 protected:
  std::string table() const { return dir_.file("t"); }
  std::string index_file() const { return table() + ".ISM"; }
  std::string data_file() const { return table() + ".ISD"; }
  void create(const std::string& description) {
    ASSERT_EQ(wz_test::create_table(table(), description), 0) << description << ": " << wz_errno;
  }

  wz_test::TempDir dir_;
};

// One table, created from a description and opened read-write; closed
// (which must succeed) after the test.
class OpenTableTest : public EngineTest {
 protected:
  void TearDown() override {
    if (info_) {
      EXPECT_EQ(nisam_close(info_), 0);
    }
    info_ = nullptr;
  }
  void open_table(const std::string& description) {
    create(description);
    info_ = nisam_open(table().c_str(), ISAM_MODE_READ_WRITE, 0);
    ASSERT_NE(info_, nullptr) << wz_errno;
    share_ = info_->share;
  }

  isam_info* info_ = nullptr;
  isam_share* share_ = nullptr;
};

// A test whose operations log is "isam.log" in its temporary directory;
// logging is stopped after each test, which must leave no handle open.
class LoggingEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    saved_log_name_ = nisam_log_filename;
    log_name_ = dir_.file("isam");
    nisam_log_filename = log_name_.c_str();
  }
  void TearDown() override {
    nisam_log(0);
    nisam_log_filename = saved_log_name_;
    EXPECT_EQ(nisam_open_list, nullptr) << "a test left a handle open";
  }
  std::string log_file() const { return dir_.file("isam.log"); }

 private:
  const char* saved_log_name_ = nullptr;
  std::string log_name_;
};

}  // namespace engine_test
