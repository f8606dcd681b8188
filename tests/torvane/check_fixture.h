// What the tests of torvane's checks share: tables from the sample-table
// generator, the built program run on them, their files patched byte by
// byte from the layout (tests/support/isam_layout.h, the independent
// walkers of key pages and data blocks), and the texts a check prints.
//
// Built by: header only.  Used by: tests/torvane/check_test.cc,
// tests/torvane/check_data_test.cc.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_sys.h"
#include "tests/support/dyn_walker.h"
#include "tests/support/isam_layout.h"
#include "tests/support/key_tree.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"
#include "tests/torvane/torvane_run.h"

namespace torvane_test {

namespace layout = wz_test::isam_layout;

// Numbers of the messages, which print 32- and 64-bit values alike.
inline unsigned long ul(uint64_t value) { return static_cast<unsigned long>(value); }

inline const char kCorrupted[] =
    "ISAM-table '<T>' is corrupted\nFix it using switch \"-r\" or \"-o\"\n";
inline const char kUseable[] = "ISAM-table '<T>' is useable but should be fixed\n";

// What a check of a (damaged) table prints and ends with; <T> stands for
// the table's name.
struct Expect {
  std::string out, err;
  int status = 0;
};

// A table damaged one way, checked with the options.
struct Case {
  const char* what;
  const char* table;  // one of the tables the test made (made_)
  std::vector<std::string> options;
  // Damages the copy of the table named and says what its check gives.
  std::function<Expect(const std::string& table)> damage;
};

class CheckTest : public ::testing::Test {
 protected:
  // Layouts of the tables' keys are read through the engine.
  void SetUp() override { ASSERT_EQ(wz_init(), 0); }

  // A table made by the generator: `rows` rows with the seed, then updates
  // and deletes.
  std::string make(const std::string& name, const std::string& description, uint32_t rows,
                   uint32_t seed = 1, uint32_t updates = 0, uint32_t deletes = 0) {
    const std::string table = dir_.file(name);
    wz_test::ProgramRun make;
    make.program = wz_test::built_program("tests/wz_make_table");
    make.args = {table,
                 description,
                 std::to_string(rows),
                 std::to_string(seed),
                 std::to_string(updates),
                 std::to_string(deletes)};
    wz_test::ProgramResult r = wz_test::run_program(make);
    EXPECT_EQ(r.status, 0) << r.err;
    return table;
  }

  wz_test::ProgramResult run(std::vector<std::string> args) {
    return run_torvane(std::move(args), dir_.path());
  }

  // The files' bytes, changed in place.
  void patch(const std::string& file, const std::function<void(std::string*)>& change) {
    std::string bytes = wz_test::read_file(file);
    change(&bytes);
    wz_test::write_file(file, bytes);
  }
  uint64_t state(const std::string& table, size_t field) {
    return wz_test::get_le(wz_test::read_file(table + ".ISM"), field, 4);
  }
  void set_state(const std::string& table, size_t field, uint64_t value) {
    patch(table + ".ISM", [&](std::string* index) { wz_test::put_le(index, field, 4, value); });
  }
  size_t base_pos(const std::string& table) {
    return wz_test::get_le(wz_test::read_file(table + ".ISM"), layout::kBasePos, 2);
  }

  // Index k's layout, from the open table's definitions.
  wz_test::KeyLayout key_layout(const std::string& table, uint32_t k) {
    isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    if (!info) return {};
    wz_test::KeyLayout key = wz_test::key_layout(info->share, k);
    nisam_close(info);
    return key;
  }
  // The blocks of a dynamic-row data file, as the independent walker
  // finds them.
  wz_test::DynWalk blocks(const std::string& table) {
    const std::string index = wz_test::read_file(table + ".ISM");
    wz_test::DynCounters c;
    c.data_file_length = wz_test::get_le(index, layout::kStateDataFileLength, 4);
    c.delete_link = wz_test::get_le(index, layout::kStateDeleteLink, 4);
    c.deleted = wz_test::get_le(index, layout::kStateDeleted, 4);
    c.empty_bytes = wz_test::get_le(index, layout::kStateEmptyBytes, 4);
    wz_test::DynWalk walk = wz_test::walk_dynamic_file(wz_test::read_file(table + ".ISD"), c);
    EXPECT_TRUE(walk.problems.empty()) << walk.problems[0];
    return walk;
  }

  // What a check prints before the first key's tree: the table's name and
  // counts (as its state holds them now) and the first headings, with
  // what the chains' check prints (--verbose) after its heading.
  std::string checking(const std::string& table, const std::string& chains = "") {
    return "Checking ISAM file: " + table + "\n" +
           format("Data records: %7ld   Deleted blocks: %7ld\n",
                  static_cast<long>(static_cast<int32_t>(state(table, layout::kStateRecords))),
                  static_cast<long>(static_cast<int32_t>(state(table, layout::kStateDeleted)))) +
           "- check file-size\n- check delete-chain\n" + chains + "- check index reference\n";
  }
  // The headings of the first `keys` indexes (none for a table of one).
  static std::string key_headings(uint32_t keys, uint32_t in_use) {
    std::string text;
    for (uint32_t k = 1; in_use > 1 && k <= keys; k++)
      text += format("- check data record references index: %u\n", k);
    return text;
  }

  // <T> stands for the table's name.
  static std::string fill(std::string text, const std::string& table) {
    for (size_t at; (at = text.find("<T>")) != std::string::npos;) text.replace(at, 3, table);
    return text;
  }

  // A fresh copy of a made table.
  std::string copy(const std::string& of, const std::string& name) {
    const std::string table = dir_.file(name);
    for (const char* ext : {".ISM", ".ISD"})
      wz_test::write_file(table + ext, wz_test::read_file(made_.at(of) + ext));
    return table;
  }

  // Each case on a copy of its table: output, verdict and status.
  void check(const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string table = copy(c.table, "c" + std::to_string(n++));
      const Expect expect = c.damage(table);
      std::vector<std::string> args = c.options;
      args.push_back(table);
      wz_test::ProgramResult r = run(args);
      EXPECT_EQ(r.out, fill(expect.out, table));
      EXPECT_EQ(r.err, fill(expect.err, table));
      EXPECT_EQ(r.status, expect.status);
    }
  }

  // The output of a check of two indexes whose trees were all walked: the
  // headings, then the data walk's.
  std::string full(const std::string& table, const char* data_heading = "") {
    return checking(table) + key_headings(2, 2) + data_heading;
  }
  uint64_t root(const std::string& table, uint32_t k) {
    return state(table, layout::kStateKeyRoots + 4 * k);
  }
  // Index k's free pages, from the head of its chain.
  std::vector<uint64_t> free_pages(const std::string& table, uint32_t k) {
    const std::string index = wz_test::read_file(table + ".ISM");
    std::vector<uint64_t> pages;
    for (uint64_t link = wz_test::get_le(index, layout::kStateKeyFree + 4 * k, 4);
         link != 0xFFFFFFFF && pages.size() < 100; link = wz_test::get_le(index, link, 4))
      pages.push_back(link);
    return pages;
  }

  wz_test::TempDir dir_;
  std::map<std::string, std::string> made_;  // the tables made, by name
};

}  // namespace torvane_test
