// A failing disk never costs a row.  Each of torvane's operations that
// write (and the extended check, which only reads) runs on a small table
// with a preloaded library (crash_shim.cc) that makes one of its calls
// fail: a write or pwrite with EIO, a write that comes back short and
// whose rest then fails with EFBIG, an fsync or a read with EIO.  The calls are
// counted in a whole run first; the failing one is the first, the middle
// and the last, the first on each file the run touches, and one picked by
// a seed (WZ_IOFAULT_SEED, default 1; printed).
//
// After every failure the run says why (the error number, or for a read
// what could not be read), exits non-zero and leaves the data file byte
// for byte as it was.  The index file is byte for byte as it was too,
// unless the operation rebuilds it in place (the repairs, and the unpack
// after re-creating it) and had written to it: then the same operation
// run again with --force gives a table that passes the extended check with
// every row.  No temporary file stays, except where a failed swap or a
// failed write-back of the state after a whole repair or sort leaves its
// new files (the next run with --force overwrites them).  A sync that
// fails once the new files go in place leaves the new table, whole.
//
// A full disk is waited out: writes fail with ENOSPC a few times (the
// library shortens the waits), the run says that the disk is full, retries
// and ends like a run that never waited.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

namespace {

using torvane_test::RepairTest;

// One call of a run, as the library logs it.
struct Call {
  char kind;         // w, s or R
  std::string file;  // the file it worked on
};

// How one call is made to fail.
struct Fault {
  const char* what;
  char kind;
  int error;
  bool shorten;  // the call moves half its bytes, the next one fails
};

const Fault kFaults[] = {
    {"write EIO", 'w', EIO, false},
    {"short write, then EFBIG", 'w', EFBIG, true},
    {"fsync EIO", 's', EIO, false},
    {"read EIO", 'R', EIO, false},
};

// One of torvane's operations on the table.
struct Operation {
  const char* name;  // of the test
  std::vector<std::string> args;
  bool compressed;      // runs on the table compressed by pellund
  bool index_in_place;  // rebuilds the table's index file in place
};

void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

const Operation kOperations[] = {
    {"ExtendedCheck", {"-e"}, false, false}, {"RepairBySort", {"-r"}, false, true},
    {"SafeRepair", {"-o"}, false, true},     {"SortIndex", {"-S"}, false, false},
    {"SortRecords", {"-R1"}, false, false},  {"Unpack", {"-u"}, true, true},
};

// Text that a regular expression matches as it is.
std::string quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

uint32_t seed() {
  const char* value = getenv("WZ_IOFAULT_SEED");
  return value && *value ? static_cast<uint32_t>(strtoul(value, nullptr, 10)) : 1;
}

class IoFaultTest : public RepairTest, public ::testing::WithParamInterface<Operation> {
 protected:
  void SetUp() override {
    make_table("fields n8 e40 z6; key unique 2@0:8; key 1@f1s", 300, 3, 40, 60);
    std::cout << "WZ_IOFAULT_SEED=" << seed() << "\n";
  }

  // Compresses the table with pellund.
  void compress_table() {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/pellund/pellund");
    run.argv0 = "pellund";
    run.args = {"-s", table()};
    run.env = {"HOME=" + dir_.path()};
    wz_test::ProgramResult r = wz_test::run_program(run);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(torvane({"-rq"}).status, 0);
  }

  void keep_table() {
    kept_index_ = wz_test::read_file(index_file());
    kept_data_ = wz_test::read_file(data_file());
  }
  void restore_table() {
    std::remove((table() + ".TMD").c_str());
    std::remove((table() + ".TMM").c_str());
    wz_test::write_file(index_file(), kept_index_);
    wz_test::write_file(data_file(), kept_data_);
  }

  // torvane with the library preloaded, counting `kinds`; more settings of
  // the library in `settings`.
  wz_test::ProgramResult shimmed(const std::vector<std::string>& args, const std::string& kinds,
                                 std::vector<std::string> settings = {}) {
    settings.insert(settings.end(),
                    {"LD_PRELOAD=" WZ_CRASH_SHIM, "WZ_CRASH_ON=" + kinds,
                     "WZ_CRASH_LOG=" + work_.file("log"), "WZ_CRASH_COUNT=" + work_.file("count"),
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    std::remove(work_.file("log").c_str());
    return torvane(args, settings);
  }

  // The calls of a whole run of `args` from the kept table, in order; the
  // table it makes (files and sorted rows) is kept as the reference.
  std::vector<Call> clean_run(const std::vector<std::string>& args) {
    restore_table();
    wz_test::ProgramResult r = shimmed(args, "wsR");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Call> calls;
    std::istringstream lines(wz_test::read_file(work_.file("log")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      long number;
      Call call;
      fields >> number >> call.kind >> call.file;
      calls.push_back(call);
    }
    reference_data_ = wz_test::read_file(data_file());
    reference_rows_ = sorted(rows());
    return calls;
  }

  // The numbers (from 1) among the calls of `kind` to make fail: first,
  // middle, last, the first on each file, and one picked at random.
  static std::set<uint32_t> chosen(const std::vector<Call>& calls, char kind,
                                   std::mt19937* random) {
    std::vector<const Call*> of_kind;
    for (const Call& c : calls)
      if (c.kind == kind) of_kind.push_back(&c);
    std::set<uint32_t> at;
    const uint32_t count = static_cast<uint32_t>(of_kind.size());
    if (!count) return at;
    at.insert({1, (count + 1) / 2, count});
    std::set<std::string> files;
    for (uint32_t i = 0; i < count; i++)
      if (files.insert(of_kind[i]->file).second) at.insert(i + 1);
    at.insert(1 + static_cast<uint32_t>((*random)() % count));
    return at;
  }

  // Where call `at` of `kind` is in the whole sequence.
  static size_t position(const std::vector<Call>& calls, char kind, uint32_t at) {
    for (size_t i = 0; i < calls.size(); i++)
      if (calls[i].kind == kind && --at == 0) return i;
    return calls.size();
  }

  // Whether an operation that rebuilds the index in place had written to
  // it (or to the index that a re-creation puts in its place) by the time
  // call p failed; the failing write itself may have written part of it.
  bool index_written_by(const Operation& op, const std::vector<Call>& calls, size_t p) {
    if (!op.index_in_place) return false;
    for (size_t i = 0; i <= p && i < calls.size(); i++)
      if (calls[i].kind == 'w' &&
          (calls[i].file == index_file() || calls[i].file == table() + ".TMM"))
        return true;
    return false;
  }

  bool temporary_files_left() const {
    return wz_test::path_exists(table() + ".TMD") || wz_test::path_exists(table() + ".TMM");
  }

  // What a failed run left, checked against the kept table and the
  // reference that a whole run made.
  void check_failed_run(const Operation& op, const Fault& fault, const wz_test::ProgramResult& r,
                        const std::vector<Call>& calls, size_t p) {
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_NE(r.status, 0) << r.out << r.err;
    if (fault.kind == 'R') {
      // The reads' messages say what could not be read and where; one
      // that gives an error number gives the system's.
      EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
      if (r.err.find(" when reading datafile") != std::string::npos) {
        EXPECT_NE(r.err.find(std::to_string(fault.error) + " when reading datafile"),
                  std::string::npos)
            << r.err;
      }
    } else {
      EXPECT_TRUE(std::regex_search(r.err, std::regex("\\b" + std::to_string(fault.error) + "\\b")))
          << "the error number is not named:\n"
          << r.err;
    }
    const std::string data = wz_test::read_file(data_file());
    const std::string index = wz_test::read_file(index_file());
    if (fault.kind == 's' && (data != kept_data_ || index != kept_index_) &&
        data == reference_data_) {
      // A sync failed while the new files went in place: they are in place,
      // the table is the new one, whole.
      EXPECT_TRUE(check_passes());
      EXPECT_EQ(sorted(rows()), reference_rows_);
      EXPECT_FALSE(temporary_files_left());
      return;
    }
    EXPECT_TRUE(data == kept_data_) << "the data file changed";
    // A failed swap leaves its new files where they are, and so does a
    // failed write-back of the state after a whole repair or sort.
    const bool state_write_failed = r.err.find("when updating keyfile") != std::string::npos;
    if (fault.kind != 's' && !state_write_failed) {
      EXPECT_FALSE(temporary_files_left()) << "a temporary file is left";
    }
    if (!index_written_by(op, calls, p)) {
      EXPECT_TRUE(index == kept_index_) << "the index file changed";
    }
    if (index == kept_index_ && !temporary_files_left()) return;
    // What the same operation run again with --force makes of it.
    std::vector<std::string> again = op.args;
    again.push_back("-f");
    wz_test::ProgramResult fixed = torvane(again);
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_TRUE(check_passes());
    EXPECT_EQ(sorted(rows()), reference_rows_);
    EXPECT_FALSE(temporary_files_left());
  }

  std::string kept_index_, kept_data_, reference_data_;
  std::vector<std::string> reference_rows_;
  wz_test::TempDir work_;
};

TEST_P(IoFaultTest, AFailedCallLeavesTheTableAsItWas) {
  const Operation& op = GetParam();
  std::mt19937 random(seed());
  if (op.compressed) compress_table();
  keep_table();
  const std::vector<Call> calls = clean_run(op.args);
  for (const Fault& fault : kFaults) {
    for (uint32_t at : chosen(calls, fault.kind, &random)) {
      const size_t p = position(calls, fault.kind, at);
      SCOPED_TRACE(std::string(fault.what) + " at call " + std::to_string(at) + " (" +
                   calls[p].file + ")");
      restore_table();
      std::vector<std::string> settings = {"WZ_CRASH_AT=" + std::to_string(at),
                                           "WZ_CRASH_FAIL=" + std::to_string(fault.error)};
      if (fault.shorten) settings.push_back("WZ_CRASH_SHORT=1");
      wz_test::ProgramResult r = shimmed(op.args, std::string(1, fault.kind), settings);
      check_failed_run(op, fault, r, calls, p);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_P(IoFaultTest, AFullDiskIsWaitedOut) {
  const Operation& op = GetParam();
  if (op.compressed) compress_table();
  keep_table();
  const std::vector<Call> calls = clean_run(op.args);
  const uint32_t writes = static_cast<uint32_t>(
      std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == 'w'; }));
  if (!writes) GTEST_SKIP() << "the operation writes nothing";
  // The runtime names the file by the name its descriptor was opened
  // under, which a re-created index has left since.
  const std::regex message("Disk is full writing '" + quoted(table()) +
                           "\\.(ISM|ISD|TMM|TMD)' \\(Errcode: 28\\)\\. Waiting for someone to free "
                           "space\\.\\.\\. Retry in 60 secs");
  uint32_t waited = 0;
  for (const uint32_t at : std::set<uint32_t>{1, (writes + 1) / 2, writes}) {
    const size_t p = position(calls, 'w', at);
    // At the first write, eleven failures in a row: the message comes at
    // the first wait and again at the eleventh.
    for (const uint32_t times : at == 1 ? std::vector<uint32_t>{3, 11} : std::vector<uint32_t>{3}) {
      SCOPED_TRACE("ENOSPC " + std::to_string(times) + " times at call " + std::to_string(at) +
                   " (" + calls[p].file + ")");
      restore_table();
      wz_test::ProgramResult r =
          shimmed(op.args, "w",
                  {"WZ_CRASH_AT=" + std::to_string(at), "WZ_CRASH_FAIL=" + std::to_string(ENOSPC),
                   "WZ_CRASH_TIMES=" + std::to_string(times), "WZ_CRASH_SLEEP=1"});
      const auto shown = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), message),
                                       std::sregex_iterator());
      if (!shown) {
        // A write that does not wait for space fails like any other.
        check_failed_run(op, Fault{"write ENOSPC", 'w', ENOSPC, false}, r, calls, p);
        break;
      }
      waited++;
      EXPECT_EQ(shown, times > 10 ? 2 : 1) << r.err;
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(check_passes());
      EXPECT_EQ(sorted(rows()), reference_rows_);
      EXPECT_FALSE(temporary_files_left());
    }
  }
  EXPECT_GT(waited, 0u) << "no write waited for space";
}

INSTANTIATE_TEST_SUITE_P(Operations, IoFaultTest, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
