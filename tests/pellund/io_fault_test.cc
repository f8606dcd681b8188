// A failing disk never costs a row of a table pellund compresses.  pellund
// runs on a small table (alone, with --backup, and joined with another)
// with torvane's crash library preloaded, and each of its writes, syncs and
// reads in turn is made to fail: EIO, a write that comes back short and
// whose rest fails with EFBIG.  After each failure the run says so (the
// error number of a failed write or sync, and that the table is not
// compressed), exits with 2, and the tables are byte for byte as they
// were: the new data file of a single table may stay beside it (the next
// run refuses to overwrite it without --force), nothing of a join's new
// table stays.  A failure once the old index was removed leaves the table
// for the next run to finish, which it does, with every row; a failed sync
// after both new files are in place leaves the new table, whole.
//
// A full disk is waited out: each write in turn fails with ENOSPC a few
// times (the library shortens the waits), the run says that the disk is
// full and ends with the same files as a run that never waited.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/pellund/pellund_run.h"

namespace {

using pellund_test::kVariants;
using pellund_test::TwoTablesTest;
using pellund_test::Variant;

struct Fault {
  const char* what;
  char kind;  // w write, s sync, R read
  int error;
  bool shorten;
};

const Fault kFaults[] = {
    {"write EIO", 'w', EIO, false},
    {"short write, then EFBIG", 'w', EFBIG, true},
    {"fsync EIO", 's', EIO, false},
    {"read EIO", 'R', EIO, false},
};

class IoFaultTest : public TwoTablesTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    make_tables(400, 100);
  }

  // pellund with the library preloaded, counting `kinds`.
  wz_test::ProgramResult shimmed(const Variant& v, const std::string& kinds,
                                 std::vector<std::string> settings = {}) {
    settings.insert(settings.end(), {"LD_PRELOAD=" WZ_CRASH_SHIM, "WZ_CRASH_ON=" + kinds,
                                     "WZ_CRASH_COUNT=" + home_.file("count"),
                                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    return pellund(args_of(v), settings);
  }
  uint32_t count() {
    return static_cast<uint32_t>(std::stoul(wz_test::read_file(home_.file("count"))));
  }

  // The files of the folder but those of the kept tables.
  std::vector<std::string> other_files() {
    std::vector<std::string> names;
    for (const auto& [name, entry] : snapshot())
      if (!kept_.count(name)) names.push_back(name);
    return names;
  }

  // What a whole run makes, to compare with.
  void make_reference(const Variant& v) {
    restore();
    wz_test::ProgramResult r = pellund(args_of(v));
    ASSERT_EQ(r.status, 0) << r.err;
    reference_data_ = file(v.join ? "new.ISD" : "t.ISD");
  }

  // The table pellund writes reads exactly the rows it should.
  void expect_rows(const Variant& v) {
    int error = 0;
    std::vector<std::string> read = rows_of(v.join ? "new" : "t", &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(read == (v.join ? joined_ : live_)) << read.size() << " rows read";
  }

  void check_failed_run(const Variant& v, const Fault& fault, const wz_test::ProgramResult& r) {
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    if (fault.kind != 'R') {
      EXPECT_TRUE(std::regex_search(r.err, std::regex("\\b" + std::to_string(fault.error) + "\\b")))
          << "the error number is not named:\n"
          << r.err;
    }
    const std::string target = v.join ? "new" : "t";
    if (r.err.find("is only partly in place; running pellund on it again finishes it") !=
        std::string::npos) {
      // The old index is gone: the next run puts the rest in place.
      wz_test::ProgramResult again = pellund({path(target)});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_NE(again.out.find("finished putting the compressed table"), std::string::npos)
          << again.out;
    }
    if (r.err.find("is only partly in place") != std::string::npos ||
        r.err.find("is compressed, but not known to be safe on disk") != std::string::npos) {
      // The new table is in place, whole.
      EXPECT_EQ(file(target + ".ISD"), reference_data_);
      expect_rows(v);
      std::vector<std::string> made =
          v.join ? std::vector<std::string>{"new.ISD", "new.ISM"} : std::vector<std::string>{};
      if (v.args[0] == "-b") made.push_back("t.OLD");
      EXPECT_EQ(other_files(), made);
      return;
    }
    if (r.err.find(" on open\n") == std::string::npos) {
      EXPECT_NE(r.err.find("is not compressed\n"), std::string::npos) << r.err;
    }
    for (const auto& [name, content] : kept_)
      EXPECT_TRUE(file(name) == content) << name << " changed";
    // A single table's new data file may stay (the next run refuses to
    // overwrite it without --force), and the backup's second name of the
    // old data file; nothing else does.
    for (const std::string& name : other_files()) {
      EXPECT_TRUE(!v.join && (name == "t.TMD" || (name == "t.OLD" && v.args[0] == "-b"))) << name;
    }
  }

  std::string reference_data_;
};

TEST_F(IoFaultTest, EachFailedCallLeavesTheTablesAsTheyWere) {
  for (const Variant& v : kVariants) {
    make_reference(v);
    if (HasFatalFailure()) return;
    for (const Fault& fault : kFaults) {
      restore();
      ASSERT_EQ(shimmed(v, std::string(1, fault.kind)).status, 0);
      const uint32_t calls = count();
      ASSERT_GT(calls, 0u) << v.what << " " << fault.what;
      for (uint32_t at = 1; at <= calls; at++) {
        SCOPED_TRACE(std::string(v.what) + ", " + fault.what + " at call " + std::to_string(at) +
                     " of " + std::to_string(calls));
        restore();
        std::vector<std::string> settings = {"WZ_CRASH_AT=" + std::to_string(at),
                                             "WZ_CRASH_FAIL=" + std::to_string(fault.error)};
        if (fault.shorten) settings.push_back("WZ_CRASH_SHORT=1");
        check_failed_run(v, fault, shimmed(v, std::string(1, fault.kind), settings));
      }
    }
  }
}

TEST_F(IoFaultTest, AFullDiskIsWaitedOut) {
  for (const Variant& v : kVariants) {
    make_reference(v);
    if (HasFatalFailure()) return;
    restore();
    ASSERT_EQ(shimmed(v, "w").status, 0);
    const uint32_t calls = count();
    for (uint32_t at = 1; at <= calls; at++) {
      SCOPED_TRACE(std::string(v.what) + ", ENOSPC at write " + std::to_string(at));
      restore();
      wz_test::ProgramResult r =
          shimmed(v, "w",
                  {"WZ_CRASH_AT=" + std::to_string(at), "WZ_CRASH_FAIL=" + std::to_string(ENOSPC),
                   "WZ_CRASH_TIMES=3", "WZ_CRASH_SLEEP=1"});
      EXPECT_EQ(r.status, 0) << r.err;
      const std::regex message("Disk is full writing '" +
                               std::regex_replace(dir_.path(), std::regex("[.]"), "\\.") +
                               "/[a-z]+\\.[A-Z]{3}' \\(Errcode: 28\\)\\. Waiting for someone to "
                               "free space\\.\\.\\. Retry in 60 secs");
      EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), message),
                              std::sregex_iterator()),
                1)
          << r.err;
      EXPECT_EQ(file(v.join ? "new.ISD" : "t.ISD"), reference_data_);
      expect_rows(v);
      const std::vector<std::string> made = other_files();
      const std::vector<std::string> expected =
          v.join              ? std::vector<std::string>{"new.ISD", "new.ISM"}
          : v.args[0] == "-b" ? std::vector<std::string>{"t.OLD"}
                              : std::vector<std::string>{};
      EXPECT_EQ(made, expected);
    }
  }
}

}  // namespace
