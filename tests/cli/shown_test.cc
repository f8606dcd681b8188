// The terminal rule: which bytes are escaped (cases worked by hand, and
// seeded texts against Python's own UTF-8 decoder, shown_oracle.py), that
// only a terminal gets escapes (a pseudo-terminal against a pipe), and the
// frame's printer of the runtime's messages.
#include "programs/cli/shown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "programs/cli/cli.h"
#include "runtime/wz_error.h"
#include "tests/support/test_support.h"

namespace {

using wz_test::hex;
using wz_test::unhex;

TEST(ShownTest, EscapesByTheRule) {
  struct Case {
    const char* what;
    std::string text;  // hexadecimal
    std::string shown;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"printable ASCII", hex("Table t1 (x)"), "Table t1 (x)"},
      {"tab and line feed stay", "09 0a", "\t\n"},
      {"the other C0 controls and DEL", "00 07 08 0d 1b 1f 7f",
       "\\x00\\x07\\x08\\x0d\\x1b\\x1f\\x7f"},
      {"a title sequence", hex("a\x1b]0;t\x07" "b"), "a\\x1b]0;t\\x07b"},
      {"a lone 0x9b", "61 9b 32 4a", "a\\x9b2J"},
      {"a backslash stays", "5c 78 31 62", "\\x1b"},
      {"two-byte letters", "c3 a9 c3 b8", "\xc3\xa9\xc3\xb8"},
      {"C1 controls in UTF-8", "c2 80 c2 85 c2 9b c2 9f",
       "\\xc2\\x80\\xc2\\x85\\xc2\\x9b\\xc2\\x9f"},
      {"the first character past C1", "c2 a0", "\xc2\xa0"},
      {"three and four bytes", "e2 82 ac f0 9f 98 80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"the last code point", "f4 8f bf bf", "\xf4\x8f\xbf\xbf"},
      {"overlong forms", "c0 af e0 80 af f0 80 80 af",
       "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
      {"a surrogate", "ed a0 80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "f4 90 80 80 f5 80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
      {"a lead byte cut short, then a letter", "e2 82 41", "\\xe2\\x82A"},
      {"a lead byte cut by the end", "61 f0 9f 98", "a\\xf0\\x9f\\x98"},
      {"a lead byte before a valid character", "e2 c3 a9", "\\xe2\xc3\xa9"},
      {"stray continuation bytes", "80 bf", "\\x80\\xbf"},
      {"bytes that lead nothing", "c1 fe ff", "\\xc1\\xfe\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown_escape(unhex(c.text)), c.shown);
  }
}

TEST(ShownTest, AgreesWithPythonsDecoder) {
  // Texts of up to 12 pieces: ASCII (controls among it), any byte, and
  // lead bytes followed by continuation-range bytes, so that valid and
  // broken characters of every length meet.
  std::mt19937 random(4101);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; i++) {
    std::string text;
    for (int n = static_cast<int>(random() % 13); n > 0; n--) {
      switch (random() % 4) {
        case 0:
          text += static_cast<char>(random() % 0x80);
          break;
        case 1:
          text += static_cast<char>(random());
          break;
        default: {
          const unsigned char leads[] = {0xc2, 0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef,
                                         0xf0, 0xf3, 0xf4, 0xc0, 0xf5};
          text += static_cast<char>(leads[random() % std::size(leads)]);
          for (int k = static_cast<int>(random() % 4); k > 0; k--)
            text += static_cast<char>(0x80 + random() % 0x40);
        }
      }
    }
    texts.push_back(text);
  }
  wz_test::TempDir dir;
  std::string lines;
  for (const std::string& text : texts) lines += hex(text) + "\n";
  wz_test::write_file(dir.file("in"), lines);
  int status = -1;
  const std::string command = "python3 '" + wz_test::source_dir() +
                              "/tests/cli/shown_oracle.py' '" + dir.file("in") + "' '" +
                              dir.file("out") + "' 2>&1";
  const std::string out = wz_test::run_command(command, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string expected = wz_test::read_file(dir.file("out"));
  size_t at = 0;
  for (const std::string& text : texts) {
    const size_t end = expected.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(shown_escape(text), unhex(expected.substr(at, end - at))) << hex(text);
    at = end + 1;
  }
}

// One pseudo-terminal in raw mode (nothing added to what passes): its
// program side as a stream, and what reached the other side once that
// stream is closed.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    termios mode;
    EXPECT_EQ(tcgetattr(slave, &mode), 0);
    cfmakeraw(&mode);
    EXPECT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
    stream_ = fdopen(slave, "w");
  }
  ~Terminal() {
    if (stream_) fclose(stream_);
    close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  FILE* stream() const { return stream_; }
  // Closes the program side and reads all it wrote (the other side reads
  // the rest, then EIO).
  std::string written() {
    fclose(stream_);
    stream_ = nullptr;
    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }

 private:
  int master_ = -1;
  FILE* stream_ = nullptr;
};

// What a pipe's reading side got once the writing stream is closed.
std::string through_pipe(const std::function<void(FILE*)>& write) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  FILE* stream = fdopen(ends[1], "w");
  write(stream);
  fclose(stream);
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
    got.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  return got;
}

TEST(ShownTest, OnlyATerminalGetsEscapes) {
  const std::string name = "t\x1b[2J\x9b\xc3\xa9";
  const std::string escaped = "t\\x1b[2J\\x9b\xc3\xa9";
  struct Case {
    const char* what;
    std::function<void(FILE*)> write;
    std::string raw, shown;
  };
  const Case cases[] = {
      {"shown_write", [&](FILE* s) { shown_write(s, name); }, name, escaped},
      {"shown_printf", [&](FILE* s) { shown_printf(s, "'%s' %d\n", name.c_str(), 7); },
       "'" + name + "' 7\n", "'" + escaped + "' 7\n"},
      {"shown_name",
       [&](FILE* s) { fprintf(s, "<%s>\r", shown_name(s, name).c_str()); },
       "<" + name + ">\r", "<" + escaped + ">\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(through_pipe(c.write) == c.raw);
    Terminal terminal;
    ASSERT_TRUE(terminal.stream());
    c.write(terminal.stream());
    EXPECT_EQ(terminal.written(), c.shown);
  }
  // A stream without a descriptor is no terminal; the question leaves
  // errno alone.
  char* text = nullptr;
  size_t length = 0;
  FILE* memory = open_memstream(&text, &length);
  errno = ENOSPC;
  EXPECT_FALSE(shown_on_terminal(memory));
  EXPECT_EQ(errno, ENOSPC);
  shown_write(memory, name);
  fclose(memory);
  EXPECT_EQ(std::string(text, length), name);
  free(text);
}

// The frame prints the runtime's messages through shown_message for a run
// and puts the runtime's own printer back at its end; a printer a test
// set up stays.
TEST(ShownTest, TheFrameShowsTheRuntimesMessages) {
  char program[] = "shown";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(error_handler_hook, wz_message_no_curses);
  cli_run run{stdout, stderr, 0, nullptr, nullptr};
  EXPECT_EQ(cli_start(&run, 1, argv, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(error_handler_hook, shown_message);
  cli_finish(&run, 0, 0);
  EXPECT_EQ(error_handler_hook, wz_message_no_curses);

  wz_test::MessageLog log;
  EXPECT_EQ(cli_start(&run, 1, argv, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(error_handler_hook, wz_test::MessageLog::record);
  cli_finish(&run, 0, 0);
  EXPECT_EQ(error_handler_hook, wz_test::MessageLog::record);
}

}  // namespace
