// A temporary folder, named by its real path, in which tests plant
// symbolic links of a chosen owner.
#pragma once

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

class LinkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wz_init(), 0);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    root_ = real;
  }
  void TearDown() override { wz_end(0); }

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // The link `name` (in the folder) to `target`, of the user `owner` (0:
  // this process's).
  void link(const std::string& target, const std::string& name, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
    if (owner) {
      ASSERT_EQ(::lchown(path(name).c_str(), owner, owner), 0);
    }
  }

  wz_test::TempDir dir_;
  std::string root_;
};
