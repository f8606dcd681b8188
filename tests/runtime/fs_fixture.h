// Fixture shared by the tests of the file-system operations, the directory
// listing and the file copy: a private directory, the runtime's messages
// recorded instead of printed, and a file's status as Python's os.stat
// sees it (the independent oracle for modes, owners, sizes and times).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace fs_test {

// What os.stat reports for a path; exists is false when it raised.
struct PyStat {
  bool exists = false;
  unsigned mode = 0;  // permission and set-id bits (07777)
  bool regular = false;
  uint64_t ino = 0, nlink = 0, uid = 0, gid = 0, size = 0;
  int64_t atime_ns = 0, mtime_ns = 0;
};

// Paths handed to the shell are the test's own (no quotes in them).
inline PyStat py_stat(const std::string& path) {
  std::string out = wz_test::run_command(
      "python3 -c 'import os, stat, sys\n"
      "try:\n"
      "    s = os.stat(sys.argv[1])\n"
      "except OSError:\n"
      "    print(0); sys.exit()\n"
      "print(1, stat.S_IMODE(s.st_mode), int(stat.S_ISREG(s.st_mode)), s.st_ino, s.st_nlink, s.st_uid,"
      " s.st_gid, s.st_size, s.st_atime_ns, s.st_mtime_ns)' '" +
      path + "'");
  std::istringstream in(out);
  PyStat st;
  int exists = 0;
  in >> exists;
  if (exists == 1) {
    st.exists = true;
    in >> st.mode >> st.regular >> st.ino >> st.nlink >> st.uid >> st.gid >> st.size >> st.atime_ns >>
        st.mtime_ns;
  }
  return st;
}

// Sets a file's access and modification times (nanoseconds) through Python.
inline void py_set_times(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  wz_test::run_command("python3 -c 'import os, sys; os.utime(sys.argv[1], ns=(" + std::to_string(atime_ns) + ", " +
                       std::to_string(mtime_ns) + "))' '" + path + "'");
}

inline bool running_as_root() { return geteuid() == 0; }

// The runtime's text of a message that ends in " (Errcode: %d)".
inline std::string with_errcode(const std::string& text, int error) {
  return text + " (Errcode: " + std::to_string(error) + ")";
}

class FsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wz_init(); }
  void SetUp() override {
    log_.emplace();
    files_before_ = wz_file_opened;
  }
  void TearDown() override {
    log_.reset();
    EXPECT_EQ(wz_file_opened, files_before_) << "descriptors left counted";
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  // The messages reported since the test began or since clear_messages().
  const std::vector<wz_test::ReportedMessage>& messages() const { return log_->messages(); }
  void clear_messages() { log_->clear(); }

  wz_test::TempDir dir_;
  std::optional<wz_test::MessageLog> log_;
  int32_t files_before_ = 0;
};

}  // namespace fs_test
