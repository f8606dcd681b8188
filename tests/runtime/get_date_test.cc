// Local date and time text against Python's time module, in fixed zones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "runtime/wz_strings.h"
#include "tests/support/test_support.h"

namespace {

// Sets TZ for the test and restores the previous zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(ZoneTest, FlagsAgainstPython) {
  struct Case {
    int flags;
    const char* python;  // expression over t = time.localtime(...)
  };
  const Case cases[] = {
      {0, "'%d-%02d-%02d' % (t.tm_year, t.tm_mon, t.tm_mday)"},
      {GETDATE_DATE_TIME,
       "'%d-%02d-%02d %2d:%02d:%02d' % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)"},
      {GETDATE_SHORT_DATE, "time.strftime('%y%m%d', t)"},
      {GETDATE_HHMMSS, "time.strftime('%Y-%m-%d%H%M%S', t)"},
      {GETDATE_SHORT_DATE | GETDATE_HHMMSS, "time.strftime('%y%m%d%H%M%S', t)"},
      {GETDATE_SHORT_DATE | GETDATE_DATE_TIME,
       "time.strftime('%y%m%d', t) + ' %2d:%02d:%02d' % (t.tm_hour, t.tm_min, t.tm_sec)"},
      // The blank-separated time wins over the digit-only one.
      {GETDATE_DATE_TIME | GETDATE_HHMMSS,
       "'%d-%02d-%02d %2d:%02d:%02d' % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)"},
  };
  // A one-digit hour in both zones, a two-digit one, the end of a year,
  // a date after 2038 (times read from tables are unsigned 32-bit), and
  // two dates before 1900, whose two-digit year is still that of the
  // calendar year.
  const time_t times[] = {1000000000, 1700000000, 946684799, 4294967295, -3786825600, -2208988801};
  for (const char* zone : {"UTC", "EST5", "<+0530>-5:30"}) {
    use_zone(zone);
    // One Python run per zone prints a line per time and case.
    std::string script = "import time\nfor w in [";
    for (time_t when : times) script += std::to_string(when) + ",";
    script += "]:\n  t = time.localtime(w)\n";
    for (const auto& k : cases) script += std::string("  print(") + k.python + ")\n";
    int status = -1;
    std::istringstream out(wz_test::run_command(std::string("TZ='") + zone + "' python3 -c \"" + script + "\"", &status));
    ASSERT_EQ(status, 0) << script;
    for (time_t when : times) {
      for (const auto& k : cases) {
        std::string expected;
        ASSERT_TRUE(std::getline(out, expected));
        char buf[64];
        get_date(buf, k.flags, when);
        EXPECT_EQ(buf, expected) << zone << " " << when << " flags " << k.flags;
      }
    }
  }
}

TEST_F(ZoneTest, ZeroMeansNow) {
  use_zone("UTC");
  char before[64], now[64], after[64];
  get_date(before, GETDATE_SHORT_DATE | GETDATE_HHMMSS, time(nullptr));
  get_date(now, GETDATE_SHORT_DATE | GETDATE_HHMMSS, 0);
  get_date(after, GETDATE_SHORT_DATE | GETDATE_HHMMSS, time(nullptr));
  EXPECT_EQ(strlen(now), 12u);
  EXPECT_TRUE(std::string(now) == before || std::string(now) == after) << now;
}

}  // namespace
