// What the tests of the row sort (-R) and the index sort (-S) share: the
// repair tests' table and oracles (repair_fixture.h), the index file read
// back by the test support's tree walker, and runs of torvane ended at its
// writes, syncs and renames by the preloaded crash library.
//
// Built by: header only.  Used by: tests/torvane/sort_records_test.cc,
// tests/torvane/sort_index_test.cc.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "tests/support/key_tree.h"
#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

namespace torvane_test {

class SortTest : public RepairTest {
 protected:
  // The index file as the tree walker reads it, with the state and base
  // fields the sorts change.
  struct Index {
    std::vector<wz_test::KeyLayout> layouts;
    std::vector<uint32_t> roots, frees;  // of the keys in use
    uint32_t key_start = 0, key_file_length = 0, records = 0, deleted = 0, sort_key = 0;
    uint32_t data_file_length = 0;
    wz_test::IndexFileCheck check;
  };
  Index read_index() const {
    Index index;
    isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (!info) return index;
    const isam_share* share = info->share;
    const isam_state& state = share->state;
    for (uint32_t k = 0; k < state.keys_in_use; k++) {
      index.layouts.push_back(wz_test::key_layout(share, k));
      index.roots.push_back(state.key_root[k]);
      index.frees.push_back(state.key_free[k]);
    }
    index.key_start = share->base.key_start;
    index.key_file_length = state.key_file_length;
    index.records = state.records;
    index.deleted = state.deleted;
    index.sort_key = share->base.sort_key;
    index.data_file_length = state.data_file_length;
    nisam_close(info);
    index.check = wz_test::check_index_file(index.layouts, wz_test::read_file(index_file()),
                                            index.roots, index.frees, index.key_file_length);
    return index;
  }

  std::string both_files() const {
    return wz_test::read_file(index_file()) + "|" + wz_test::read_file(data_file());
  }
  bool temporary_files_left() const {
    return wz_test::path_exists(table() + ".TMD") || wz_test::path_exists(table() + ".TMM");
  }
  std::string not_fixed() const {
    return "ISAM-table '" + table() + "' is not fixed because of errors\n";
  }

  // torvane with `args`, the crash library preloaded: ended just before
  // call `at` of `kinds` (w write, s sync, r rename), or, with at 0, run
  // whole with the number of those calls left in *count.
  wz_test::ProgramResult ended_at(const std::vector<std::string>& args, const std::string& kinds,
                                  uint32_t at, uint32_t* count = nullptr) {
    wz_test::ProgramResult r =
        torvane(args, {"LD_PRELOAD=" WZ_CRASH_SHIM, "WZ_CRASH_ON=" + kinds,
                       "WZ_CRASH_AT=" + std::to_string(at), "WZ_CRASH_COUNT=" + dir_.file("count"),
                       "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    if (count) *count = static_cast<uint32_t>(std::stoul(wz_test::read_file(dir_.file("count"))));
    return r;
  }

  // Ends `args` at every sync and rename and at about `writes` of its
  // writes, each time from the table as it is now.  After every end the
  // data file is the old one or the one a whole run makes, and a safe
  // repair (-o -f) leaves a table that passes the check with every row.
  // With index_after_data, an old data file that a whole run replaces comes
  // only with the old index file (a re-created index goes in place first).
  void end_everywhere(const std::vector<std::string>& args, uint32_t writes,
                      bool index_after_data = true) {
    const std::string old_index = wz_test::read_file(index_file());
    const std::string old_data = wz_test::read_file(data_file());
    const std::vector<std::string> old_rows = sorted(rows());
    auto restore = [&] {
      std::remove((table() + ".TMD").c_str());
      std::remove((table() + ".TMM").c_str());
      wz_test::write_file(index_file(), old_index);
      wz_test::write_file(data_file(), old_data);
    };
    ASSERT_EQ(torvane(args).status, 0);
    const std::string new_data = wz_test::read_file(data_file());
    for (const std::string kinds : {"s", "r", "w"}) {
      restore();
      uint32_t count = 0;
      ASSERT_EQ(ended_at(args, kinds, 0, &count).status, 0);
      const uint32_t step = kinds == "w" ? std::max(1u, count / writes) : 1;
      for (uint32_t at = 1; at <= count; at += step) {
        SCOPED_TRACE(kinds + " " + std::to_string(at) + " of " + std::to_string(count));
        restore();
        wz_test::ProgramResult r = ended_at(args, kinds, at);
        ASSERT_EQ(r.signal, SIGKILL) << r.err;
        const std::string data = wz_test::read_file(data_file());
        EXPECT_TRUE(data == old_data || data == new_data) << "a data file neither old nor new";
        if (index_after_data && data == old_data && new_data != old_data) {
          EXPECT_EQ(wz_test::read_file(index_file()), old_index);
        }
        r = torvane({"-o", "-f"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(sorted(rows()), old_rows);
        EXPECT_EQ(index_check(), "");
        EXPECT_EQ(torvane({"-e", "-s"}).status, 0);
      }
    }
  }
};

}  // namespace torvane_test
