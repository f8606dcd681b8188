// The states a replacement of a table's two files passes through, made by
// hand from an old table and its compressed files: which of them the
// engine and torvane open (none without an index file), and what the next
// pellund run does with each (finishes only what is whole, leaves the rest
// as it was).
#include <gtest/gtest.h>

#include "tests/pellund/pellund_run.h"

namespace {

using pellund_test::main_rows;
using pellund_test::ProgramTest;

class TableSwapTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    make_table("t", pellund_test::kMainTable, main_rows(100));
    old_index_ = file("t.ISM");
    old_data_ = file("t.ISD");
    ASSERT_EQ(pellund({path("t")}).status, 0);
    new_index_ = file("t.ISM");
    new_data_ = file("t.ISD");
    ASSERT_EQ(std::remove(path("t.ISM").c_str()), 0);
    ASSERT_EQ(std::remove(path("t.ISD").c_str()), 0);
  }

  // Writes the named files; an empty content leaves the name free.
  void lay_out(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files)
      if (!content.empty()) wz_test::write_file(path(name), content);
  }

  std::string old_index_, old_data_, new_index_, new_data_;
};

TEST_F(TableSwapTest, NextRunFinishesOnlyWhatIsWhole) {
  const std::string cut_data = new_data_.substr(0, new_data_.size() - 1);
  std::string headless_data = new_data_;
  headless_data.replace(0, 32, std::string(32, '\0'));  // killed before the header was written
  const std::string cut_index = new_index_.substr(0, new_index_.size() / 2);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // t.ISM, t.ISD, t.TMM, t.TMD
    bool finished;                             // else: left as it was, refused
  };
  const Case cases[] = {
      {"index removed", {{"t.ISD", old_data_}, {"t.TMM", new_index_}, {"t.TMD", new_data_}}, true},
      {"data replaced", {{"t.ISD", new_data_}, {"t.TMM", new_index_}}, true},
      {"index cut", {{"t.ISD", old_data_}, {"t.TMM", cut_index}, {"t.TMD", new_data_}}, false},
      {"data cut", {{"t.ISD", old_data_}, {"t.TMM", new_index_}, {"t.TMD", cut_data}}, false},
      {"no data header", {{"t.ISD", old_data_}, {"t.TMM", new_index_}, {"t.TMD", headless_data}},
       false},
      {"old data, no new", {{"t.ISD", old_data_}, {"t.TMM", new_index_}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"t.ISM", "t.ISD", "t.TMM", "t.TMD"}) std::remove(path(name).c_str());
    lay_out(c.files);
    // Without its index file the engine opens nothing.
    int error = 0;
    rows_of("t", &error);
    EXPECT_EQ(error, ENOENT);
    const auto before = snapshot();
    // torvane cannot open it either, and changes nothing.
    wz_test::ProgramResult check = torvane({"-e", path("t")});
    EXPECT_NE(check.status, 0);
    EXPECT_EQ(snapshot(), before);

    wz_test::ProgramResult r = pellund({path("t")});
    if (c.finished) {
      EXPECT_NE(r.out.find("pellund: finished putting the compressed table '" + path("t.ISM") +
                           "' in place\n"),
                std::string::npos)
          << r.out << r.err;
      // That is the compression asked for: the run succeeds.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(file("t.ISM"), new_index_);
      EXPECT_EQ(file("t.ISD"), new_data_);
      EXPECT_FALSE(exists("t.TMM"));
      EXPECT_FALSE(exists("t.TMD"));
      EXPECT_EQ(rows_of("t", &error), main_rows(100));
      EXPECT_EQ(error, 0);
    } else {
      EXPECT_NE(r.err.find("is not the whole new index of a compressed table; nothing was changed"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(r.status, 2);
    }
  }
}

TEST_F(TableSwapTest, StrayNewIndexBesideATableIsLeftAlone) {
  lay_out({{"t.ISM", old_index_}, {"t.ISD", old_data_}, {"t.TMM", new_index_}});
  wz_test::ProgramResult r = pellund({path("t")});
  // The table is compressed; the stray new index is in the way of its own.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Can't create/write to file '" + path("t.TMM") + "' (Errcode: 17)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(file("t.ISM"), old_index_);
  EXPECT_EQ(file("t.ISD"), old_data_);
  EXPECT_EQ(file("t.TMM"), new_index_);  // not this run's to remove
  int error = 0;
  EXPECT_EQ(rows_of("t", &error), main_rows(100));
  EXPECT_EQ(pellund({"-f", path("t")}).status, 0);
  EXPECT_EQ(rows_of("t", &error), main_rows(100));
}

}  // namespace
