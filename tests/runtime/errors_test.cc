// Numbered messages: composition, bounds, hooks and the default printer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/wz_error.h"
#include "runtime/wz_sys.h"
#include "tests/support/test_support.h"

namespace {

// Records every message for the life of a test; the hook returns 7.
class RecordingHook : public ::testing::Test {
 protected:
  wz_test::MessageLog log_{7};
  const std::vector<wz_test::ReportedMessage>& calls = log_.messages();
};

TEST_F(RecordingHook, ComposesMessagesWithTheirArguments) {
  std::string long_name(300, 'n');
  struct {
    int number;
    std::string expected;
    std::function<int()> raise;
  } cases[] = {
      {0, "File 't.ISM' not found (Errcode: 2)", [] { return wz_error(0, 36, "t.ISM", 2); }},
      {5, "Out of memory (Needed 4294967295 bytes)", [] { return wz_error(5, 36, -1); }},
      {7, "Error on rename of 'a' to 'b' (Errcode: 13)", [] { return wz_error(7, 36, "a", "b", 13); }},
      {8, "", [] { return wz_error(8, 0); }},
      {18, "Warning: 'f' had -3 links", [] { return wz_error(18, 0, "f", -3); }},
      {19, "1 files and 0 streams is left open\n", [] { return wz_error(19, 4, 1, 0); }},
      {20,
       "Disk is full writing 'x' (Errcode: 28). Waiting for someone to free space... Retry in 60 secs",
       [] { return wz_error(20, 68, "x", 28, 60); }},
      {22,
       "Character set 'koi' is not a compiled character set and is not specified in the "
       "'/c/Index.xml' file",
       [] { return wz_error(22, 4, "koi", "/c/Index.xml"); }},
      // An over-long substitution is refused: "%s" stays, the next
      // conversion still gets its own argument.
      {2, "Error reading file '%s' (Errcode: 5)",
       [long_name] { return wz_error(2, 36, long_name.c_str(), 5); }},
      // Numbers no table knows give a fixed text.
      {29, "Unknown error", [] { return wz_error(29, 0); }},
      {999, "Unknown error", [] { return wz_error(999, 0); }},
      {1000, "Unknown error", [] { return wz_error(1000, 0); }},
      {-1, "Unknown error", [] { return wz_error(-1, 0); }},
  };
  for (auto& k : cases) {
    log_.clear();
    EXPECT_EQ(k.raise(), 7) << k.number;  // the hook's result is returned
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].number, k.number);
    EXPECT_EQ(calls[0].text, k.expected) << k.number;
  }
}

TEST_F(RecordingHook, ConversionRulesOfTheMessageFormatter) {
  // The message table is the formatter's only input; message 8 is lent a
  // format of each shape for the length of the test.
  const char* const saved = globerrs[WZE_EMPTY];
  const std::string s254(254, 'x'), s255(255, 'y'), s256(256, 'z'), s300(300, 'n');
  struct {
    const char* format;
    std::function<int()> raise;
    std::string expected;
  } cases[] = {
      // Widths, "-" and a literal precision are skipped.
      {"%5s|%-3d|%08u|%.3s", [] { return wz_error(8, 0, "ab", 7, 42u, "abcdef"); }, "ab|7|42|abcdef"},
      {"%%|%d%%", [] { return wz_error(8, 0, -5); }, "%|-5%"},
      {"%ld|%lu", [] { return wz_error(8, 0, -1, -1); }, "-1|4294967295"},
      // A "*" precision cuts a string only when it is above 0 and shorter.
      {"%.*s|%.*s|%.*s|%.*s", [] { return wz_error(8, 0, 2, "abcdef", 0, "abc", -1, "abc", 9, "abc"); },
       "ab|abc|abc|abc"},
      // Other letters take no argument and stay as they are.
      {"%c%x|%s", [] { return wz_error(8, 0, "arg"); }, "%c%x|arg"},
      // The bound: the estimated length must stay below 256.
      {"%s", [&] { return wz_error(8, 0, s255.c_str()); }, s255},
      {"%s", [&] { return wz_error(8, 0, s256.c_str()); }, "%s"},
      {"%5s", [&] { return wz_error(8, 0, s254.c_str()); }, s254},
      // A refused conversion leaves "%" and its letter; the width is gone.
      {"%5s", [&] { return wz_error(8, 0, s255.c_str()); }, "%s"},
      {"%.*s", [&] { return wz_error(8, 0, 10, s300.c_str()); }, std::string(10, 'n')},
  };
  for (auto& k : cases) {
    log_.clear();
    globerrs[WZE_EMPTY] = k.format;
    k.raise();
    globerrs[WZE_EMPTY] = saved;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, k.expected) << k.format;
  }
}

TEST_F(RecordingHook, TextStaysBelow256Characters) {
  // Two substitutions that each fit alone but not together.
  std::string a(200, 'a'), b(100, 'b');
  wz_error(7, 36, a.c_str(), b.c_str(), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_LT(calls[0].text.size(), 256u);
  EXPECT_EQ(calls[0].text, "Error on rename of '" + a + "' to '%s' (Errcode: 1)");
}

TEST_F(RecordingHook, FlagsAndTextPassThrough) {
  wz_message(3, "ready text", 132);
  wz_printf_error(4, "%s=%05d", 36, "width", 42);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].number, 3);
  EXPECT_EQ(calls[0].text, "ready text");
  EXPECT_EQ(calls[0].flags, 132);
  EXPECT_EQ(calls[1].text, "width=00042");
  EXPECT_EQ(calls[1].flags, 36);
  std::string huge(1000, 'h');
  wz_printf_error(4, "%s", 0, huge.c_str());
  EXPECT_EQ(calls[2].text, std::string(275, 'h'));
}

// Standard output and standard error captured into one file, so that the
// order of the two streams shows.
std::string capture_both(const std::function<void()>& action) {
  wz_test::CaptureFd out(1);
  int saved_err = dup(2);
  dup2(1, 2);
  action();
  fflush(stderr);
  dup2(saved_err, 2);
  close(saved_err);
  return out.finish();
}

TEST(DefaultPrinter, FlushesOutputRingsAndPrefixesTheProgramName) {
  const char* saved = wz_progname;
  struct {
    const char* progname;
    int flags;
    std::string expected;
  } cases[] = {
      {"torvane", 36, "pending\atorvane: File 't.ISM' not found (Errcode: 2)\n"},
      {nullptr, 36, "pending\aFile 't.ISM' not found (Errcode: 2)\n"},
      {"torvane", 0, "pendingtorvane: File 't.ISM' not found (Errcode: 2)\n"},
  };
  for (auto& k : cases) {
    wz_progname = k.progname;
    std::string got = capture_both([&] {
      fputs("pending", stdout);  // left in the stdout buffer
      wz_error(0, k.flags, "t.ISM", 2);
    });
    EXPECT_EQ(got, k.expected);
  }
  wz_progname = "prog";
  EXPECT_EQ(capture_both([] { wz_error(8, 0); }), "prog: \n");
  wz_progname = saved;
}

}  // namespace
