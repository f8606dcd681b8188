// A compression killed at any moment loses no row and never leaves a
// table that reads wrong rows.  pellund is ended just before each of its
// writes, fsyncs and renames in turn (the crash library of torvane's
// tests, preloaded), at random times by SIGKILL, and by a file-size limit
// (killed by the signal, or failing its writes when the signal is
// ignored).  After each: the table opens and reads exactly the original's
// live rows, from the old files or the complete new ones, or it does not
// open at all (its index file missing) and the next pellund run names and
// finishes the replacement; and then a run with --force compresses it.
//
// The calls are some 45 points over the three ways of running; with the
// random-time kills (WZ_CRASH_KILLS=<n>, default 60) and the file-size
// limits (WZ_CRASH_LIMITS=<n>, default 20) some 125 points in all; set
// WZ_CRASH_KILLS=140 for 200.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "tests/pellund/pellund_run.h"

namespace {

using pellund_test::kVariants;
using pellund_test::TwoTablesTest;
using pellund_test::Variant;

uint32_t setting(const char* name, uint32_t fallback) {
  const char* value = getenv(name);
  return value && *value ? static_cast<uint32_t>(strtoul(value, nullptr, 10)) : fallback;
}

class CrashTest : public TwoTablesTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    make_tables(3000, 1000);
  }

  // What a run left: the table it writes reads its rows or does not open
  // and the next run finishes it; the inputs of a join are unchanged; a
  // run with --force then compresses as asked.
  void check_after(const Variant& v, const std::string& how) {
    SCOPED_TRACE(std::string(v.what) + ", " + how);
    const std::string target = v.join ? "new" : "t";
    const std::vector<std::string>& rows = v.join ? joined_ : live_;
    int error = 0;
    std::vector<std::string> read = rows_of(target, &error);
    if (error == ENOENT && exists(target + ".TMM")) {
      // Killed between the replacements: nothing opens, the next run
      // finishes it.  A join's new table may also have been killed while
      // its new index was written (nothing of it in place yet): then the
      // run refuses to finish it and leaves it.
      wz_test::ProgramResult r = pellund({path(target)});
      if (v.join && r.out.find("finished putting") == std::string::npos) {
        EXPECT_NE(r.err.find("is not the whole new index of a compressed table; nothing was changed"),
                  std::string::npos)
            << r.err;
      } else {
        ASSERT_NE(r.out.find("finished putting the compressed table"), std::string::npos)
            << r.out << r.err;
        read = rows_of(target, &error);
        ASSERT_EQ(error, 0);
        EXPECT_TRUE(read == rows) << "rows differ after finishing";
      }
    } else if (v.join && error == ENOENT) {
      // No new table came into being.
    } else {
      ASSERT_EQ(error, 0);
      EXPECT_TRUE(read == rows) << "rows differ: " << read.size() << " read";
      const std::string data = file(target + ".ISD");
      if (!v.join && data != kept_["t.ISD"]) {
        EXPECT_EQ(wz_test::hex(data.substr(0, 4)), "fefe0601");
      }
    }
    if (v.join) {
      EXPECT_EQ(file("t.ISD"), kept_["t.ISD"]);
      EXPECT_EQ(file("b.ISD"), kept_["b.ISD"]);
    } else {
      EXPECT_EQ(file("b.ISD"), kept_["b.ISD"]);
    }
    // Whatever was left, a forced run ends with the compressed table.
    std::vector<std::string> again = args_of(v);
    again.insert(again.begin(), "-f");
    wz_test::ProgramResult r = pellund(again);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rows_of(target, &error) == rows);
    EXPECT_EQ(error, 0);
  }

  wz_test::ProgramResult shimmed(const Variant& v, const std::string& kinds, uint32_t at) {
    return pellund(args_of(v), {"LD_PRELOAD=" WZ_CRASH_SHIM, "WZ_CRASH_ON=" + kinds,
                                "WZ_CRASH_AT=" + std::to_string(at),
                                "WZ_CRASH_COUNT=" + home_.file("count"),
                                "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  }

  // A shell command running pellund under `wrapper` (a command that runs
  // the rest of its words).
  std::string shell_pellund(const std::string& wrapper, const std::vector<std::string>& args) {
    std::string command = "HOME='" + home_.path() + "' ASAN_OPTIONS=detect_leaks=0 " + wrapper +
                          " '" + wz_test::built_program("programs/pellund/pellund") + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    return command;
  }
};

TEST_F(CrashTest, EndedAtEachWriteSyncAndRename) {
  for (const Variant& v : kVariants) {
    restore();
    ASSERT_EQ(shimmed(v, "wsr", 0).status, 0);
    const uint32_t calls = static_cast<uint32_t>(std::stoul(wz_test::read_file(home_.file("count"))));
    ASSERT_GT(calls, 5u);
    for (uint32_t at = 1; at <= calls; at++) {
      restore();
      wz_test::ProgramResult r = shimmed(v, "wsr", at);
      ASSERT_EQ(r.signal, SIGKILL) << v.what << " at " << at << ": " << r.err;
      check_after(v, "call " + std::to_string(at));
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(CrashTest, KilledAtRandomTimes) {
  const uint32_t kills = setting("WZ_CRASH_KILLS", 60);
  std::mt19937 random(20261217);
  for (const Variant& v : kVariants) {
    restore();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(pellund(args_of(v)).status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (uint32_t i = 0; i < kills / 3 + 1; i++) {
      restore();
      const double delay = std::uniform_real_distribution<double>(0.0, seconds * 1.2)(random);
      wz_test::run_command(
          shell_pellund("timeout -s KILL " + std::to_string(delay), args_of(v)) + " >/dev/null 2>&1");
      check_after(v, "killed after " + std::to_string(delay) + " s");
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(CrashTest, FileSizeLimit) {
  const uint32_t limits = setting("WZ_CRASH_LIMITS", 20);
  std::mt19937 random(1217);
  const Variant& v = kVariants[0];
  ASSERT_EQ(pellund({path("t")}).status, 0);
  const size_t compressed = file("t.ISD").size();
  for (uint32_t i = 0; i < limits; i++) {
    restore();
    // Below the new data file's length: its writes cannot all succeed.
    const size_t limit = std::uniform_int_distribution<size_t>(1, compressed - 1)(random);
    // Every other run ignores the signal, so that its writes fail instead.
    const std::string ignore = i % 2 ? "trap '' XFSZ; " : "";
    int status = -1;
    wz_test::run_command(
        "sh -c \"" + ignore +
            shell_pellund("exec prlimit --fsize=" + std::to_string(limit), {path("t")}) +
            "\" >/dev/null 2>&1",
        &status);
    EXPECT_NE(status, 0) << limit;
    check_after(v, "file size limit " + std::to_string(limit));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
