// A handle whose table's files were replaced under it (a new file renamed
// over a name, as a repair, sort or compression does, or a name removed)
// refuses every change and lock with ISAM_E_FILES_REPLACED; it writes
// nothing into the old files nor the new ones, holds no lock afterwards,
// and closes.  A handle whose files are still the table's is never refused:
// opened by a relative name or through symbolic links, beside a sibling,
// or after it put new files in place itself.  The old files are kept under
// a second name (a hard link) so that their bytes can be compared; the
// kernel's /proc/locks says which lock the process holds on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/index_file.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_keycache.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;

constexpr int kRows = 5;

std::string row(int n) {
  char text[16];
  snprintf(text, sizeof text, "row%07d", n);
  return text;
}
uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

// The file under `name` replaced by a copy of its bytes: same content, a
// new file, renamed into place.
void replace_by_copy(const std::string& name) {
  const std::string fresh = name + ".new";
  wz_test::write_file(fresh, wz_test::read_file(name));
  ASSERT_EQ(rename(fresh.c_str(), name.c_str()), 0) << name;
}

// What a change or lock through the handle gives: 0 or the error number.
// `current` is the table's first row, read before the files were replaced
// (the current row of update and delete).
struct Operation {
  const char* what;
  std::function<int(isam_info* info, std::string& current)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"write",
       [](isam_info* info, std::string&) {
         std::string fresh = row(100);
         return nisam_write(info, bytes(fresh)) ? wz_errno : 0;
       }},
      {"update",
       [](isam_info* info, std::string& current) {
         std::string changed = row(101);
         return nisam_update(info, bytes(current), bytes(changed)) ? wz_errno : 0;
       }},
      {"delete",
       [](isam_info* info, std::string& current) {
         return nisam_delete(info, bytes(current)) ? wz_errno : 0;
       }},
      {"read by key",
       [](isam_info* info, std::string&) {
         std::string key = row(3), found(10, '\0');
         return nisam_rkey(info, bytes(found), 0, bytes(key), 0, ISAM_RKEY_EQUAL) ? wz_errno : 0;
       }},
      {"read lock",
       [](isam_info* info, std::string&) {
         int error = nisam_lock_database(info, ISAM_LOCK_READ);
         return error ? error : nisam_lock_database(info, ISAM_LOCK_NONE);
       }},
      {"write lock",
       [](isam_info* info, std::string&) {
         int error = nisam_lock_database(info, ISAM_LOCK_WRITE);
         return error ? error : nisam_lock_database(info, ISAM_LOCK_NONE);
       }},
  };
  return all;
}

class ReplacedFiles : public EngineTest {
 protected:
  void SetUp() override { make_table(); }
  // The table of kRows rows, made afresh (under names no handle holds).
  void make_table() {
    for (const std::string& name : {index_file(), data_file(), dir_.file("kept.ISM"),
                                    dir_.file("kept.ISD")})
      unlink(name.c_str());
    create("fields n10; key unique 1@f0");
    isam_info* info = open(table());
    ASSERT_NE(info, nullptr);
    for (int n = 0; n < kRows; n++) {
      std::string r = row(n);
      ASSERT_EQ(nisam_write(info, bytes(r)), 0) << wz_errno;
    }
    ASSERT_EQ(nisam_close(info), 0);
  }
  void TearDown() override {
    EXPECT_EQ(nisam_open_list, nullptr) << "a test left a handle open";
    end_key_cache(dflt_key_cache, true);
  }

  isam_info* open(const std::string& name) {
    isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
    EXPECT_NE(info, nullptr) << name << ": " << wz_errno;
    return info;
  }
  // The handle's first row by position: its current row.
  std::string first_row(isam_info* info) {
    std::string current(10, '\0');
    EXPECT_EQ(nisam_rrnd(info, bytes(current), 0), 0) << wz_errno;
    return current;
  }
  // The rows a fresh open reads, in file order.
  std::vector<std::string> rows() {
    std::vector<std::string> found;
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (!info) return found;
    std::string r(10, '\0');
    for (int got; (got = nisam_rrnd(info, bytes(r), ISAM_NO_POS)) != -1;)
      if (got == 0) found.push_back(r);
    EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
    EXPECT_EQ(nisam_close(info), 0);
    return found;
  }
  std::vector<std::string> original_rows() const {
    std::vector<std::string> all;
    for (int n = 0; n < kRows; n++) all.push_back(row(n));
    return all;
  }
};

// Ways the table's files are replaced while a handle has them open.
struct Replacement {
  const char* what;
  bool index_stays, data_stays;  // which name still holds the table's file
  bool names_stay;               // a fresh open finds the table
};

const Replacement kReplacements[] = {
    {"index renamed over", false, true, true},
    {"data renamed over", true, false, true},
    {"both renamed over", false, false, true},
    {"index name removed", false, true, false},
    {"data name removed", true, false, false},
};

TEST_F(ReplacedFiles, EveryChangeAndLockIsRefusedAndNothingIsWritten) {
  for (const Replacement& replacement : kReplacements) {
    for (const Operation& operation : operations()) {
      SCOPED_TRACE(std::string(replacement.what) + ", " + operation.what);
      make_table();
      isam_info* info = open(table());
      ASSERT_NE(info, nullptr);
      std::string current = first_row(info);
      struct stat old_index;
      ASSERT_EQ(fstat(info->share->index_fd, &old_index), 0);

      // The old files stay reachable under a second name.
      const std::string kept_index = dir_.file("kept.ISM"), kept_data = dir_.file("kept.ISD");
      ASSERT_EQ(link(index_file().c_str(), kept_index.c_str()), 0);
      ASSERT_EQ(link(data_file().c_str(), kept_data.c_str()), 0);
      const std::string old_index_bytes = wz_test::read_file(index_file());
      const std::string old_data_bytes = wz_test::read_file(data_file());
      for (auto [stays, name] : {std::pair{replacement.index_stays, index_file()},
                                 std::pair{replacement.data_stays, data_file()}}) {
        if (stays) continue;
        if (replacement.names_stay)
          replace_by_copy(name);
        else
          ASSERT_EQ(unlink(name.c_str()), 0);
      }

      EXPECT_EQ(operation.run(info, current), ISAM_E_FILES_REPLACED);
      EXPECT_EQ(info->lock_type, ISAM_LOCK_NONE);
      EXPECT_EQ(wz_test::held_locks(old_index.st_ino), "") << "the refusal kept a lock";
      // Twice: a refusal leaves nothing behind that lets the next call by.
      EXPECT_EQ(operation.run(info, current), ISAM_E_FILES_REPLACED);
      EXPECT_EQ(nisam_close(info), 0) << wz_errno;

      EXPECT_EQ(wz_test::read_file(kept_index), old_index_bytes) << "the old index was written";
      EXPECT_EQ(wz_test::read_file(kept_data), old_data_bytes) << "the old data file was written";
      if (replacement.names_stay) {
        EXPECT_EQ(wz_test::read_file(index_file()), old_index_bytes);
        EXPECT_EQ(wz_test::read_file(data_file()), old_data_bytes);
        EXPECT_EQ(rows(), original_rows());
      }
    }
  }
}

// The same operations succeed while the files are the table's.
TEST_F(ReplacedFiles, HandlesWhoseFilesAreTheTablesAreNotRefused) {
  ASSERT_EQ(symlink(index_file().c_str(), dir_.file("l.ISM").c_str()), 0);
  ASSERT_EQ(symlink(data_file().c_str(), dir_.file("l.ISD").c_str()), 0);
  struct Setting {
    const char* what;
    std::function<isam_info*()> open_handle;
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::vector<Setting> settings = {
      {"opened by its name", [&] { return open(table()); }},
      {"opened through symbolic links", [&] { return open(dir_.file("l")); }},
      {"opened by a relative name, the directory changed since",
       [&]() -> isam_info* {
         if (chdir(dir_.path().c_str())) return nullptr;
         isam_info* info = open("t");
         if (chdir("/")) ADD_FAILURE() << "chdir";
         return info;
       }},
  };
  for (const Setting& setting : settings) {
    for (const Operation& operation : operations()) {
      SCOPED_TRACE(std::string(setting.what) + ", " + operation.what);
      make_table();
      isam_info* info = setting.open_handle();
      ASSERT_NE(info, nullptr);
      std::string current = first_row(info);
      EXPECT_EQ(operation.run(info, current), 0);
      EXPECT_EQ(nisam_close(info), 0) << wz_errno;
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// A handle that put new files in place itself, as the checker's sorts do
// (the share switched to the new index, the data file opened again by its
// name), goes on using them.
TEST_F(ReplacedFiles, AHandleThatReplacedItsOwnFilesGoesOn) {
  isam_info* info = open(table());
  ASSERT_NE(info, nullptr);
  const std::string new_index = dir_.file("t.TMM"), new_data = dir_.file("t.TMD");
  wz_test::write_file(new_index, wz_test::read_file(index_file()));
  wz_test::write_file(new_data, wz_test::read_file(data_file()));
  int fd = ::open(new_index.c_str(), O_RDWR), old_fd = -1;
  ASSERT_GE(fd, 0);
  ASSERT_EQ(_nisam_index_file_replace(info->share, fd, &old_fd), 0) << wz_errno;
  ASSERT_EQ(rename(new_index.c_str(), index_file().c_str()), 0);
  close(old_fd);
  close(info->data_fd);
  ASSERT_EQ(rename(new_data.c_str(), data_file().c_str()), 0);
  info->data_fd = ::open(data_file().c_str(), O_RDWR);
  ASSERT_GE(info->data_fd, 0);

  std::string r = row(300);
  EXPECT_EQ(nisam_write(info, bytes(r)), 0) << wz_errno;
  EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_WRITE), 0);
  EXPECT_EQ(nisam_lock_database(info, ISAM_LOCK_NONE), 0);
  EXPECT_EQ(nisam_close(info), 0);
  std::vector<std::string> expected = original_rows();
  expected.push_back(r);
  EXPECT_EQ(rows(), expected);
}

// A handle opened before the data file was replaced, beside one opened
// after it (the same share: the index file stayed): the newer handle's lock
// does not let the older one's changes by, and the newer one goes on.
TEST_F(ReplacedFiles, ASiblingsLockDoesNotCoverAHandleWithOlderFiles) {
  isam_info* older = open(table());
  ASSERT_NE(older, nullptr);
  const std::string kept_data = dir_.file("kept.ISD");
  ASSERT_EQ(link(data_file().c_str(), kept_data.c_str()), 0);
  const std::string old_data_bytes = wz_test::read_file(data_file());
  replace_by_copy(data_file());
  isam_info* newer = open(table());
  ASSERT_NE(newer, nullptr);
  ASSERT_EQ(newer->share, older->share);

  for (int lock : {ISAM_LOCK_READ, ISAM_LOCK_WRITE}) {
    SCOPED_TRACE(lock);
    ASSERT_EQ(nisam_lock_database(newer, lock), 0);
    std::string r = row(400);
    EXPECT_EQ(nisam_write(older, bytes(r)), -1);
    // Under a read lock the change is refused (13) before its files are
    // looked at; under a write lock for them.
    EXPECT_EQ(wz_errno, lock == ISAM_LOCK_READ ? ISAM_E_NOT_ALLOWED : ISAM_E_FILES_REPLACED);
    EXPECT_EQ(nisam_lock_database(older, ISAM_LOCK_READ), ISAM_E_FILES_REPLACED);
    EXPECT_EQ(nisam_lock_database(older, ISAM_LOCK_WRITE), ISAM_E_FILES_REPLACED);
    EXPECT_EQ(older->lock_type, ISAM_LOCK_NONE);
    EXPECT_EQ(nisam_lock_database(newer, ISAM_LOCK_NONE), 0);
  }
  std::string r = row(401);
  EXPECT_EQ(nisam_write(newer, bytes(r)), 0) << wz_errno;
  EXPECT_EQ(nisam_close(older), 0);
  EXPECT_EQ(nisam_close(newer), 0);
  EXPECT_EQ(wz_test::read_file(kept_data), old_data_bytes) << "the old data file was written";
  std::vector<std::string> expected = original_rows();
  expected.push_back(r);
  EXPECT_EQ(rows(), expected);
}

}  // namespace
