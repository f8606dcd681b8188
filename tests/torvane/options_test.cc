// torvane's command line: the usage and version texts, option errors and
// conflicts with their exit statuses, numeric options clamped and rounded
// by their rows, the options file's group (all by running the built
// program), and the mode bits each option sets (in-process).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "programs/torvane/torvane.h"
#include "tests/support/cli_in_process.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"
#include "tests/torvane/torvane_run.h"

namespace {

class OptionsTest : public ::testing::Test {
 protected:
  // The built program as "torvane", in a home of its own (no user's
  // options file unless a test writes one).
  wz_test::ProgramResult run(const std::vector<std::string>& args) {
    return torvane_test::run_torvane(args, home_.path());
  }

  // The table of variables that --help prints last: name -> value.
  std::map<std::string, std::string> variables(const std::string& usage) {
    std::map<std::string, std::string> values;
    std::istringstream lines(usage.substr(usage.find("-----------------------------\n")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) values[line.substr(0, line.find(' '))] = line.substr(34);
    return values;
  }

  // The version line names the system and processor this build is for.
  const std::string version_ =
      std::string("torvane  Ver 6.01 for ") + WZ_SYSTEM_TYPE + " at " + WZ_MACHINE_TYPE + "\n";
  const std::string usage_ =
      version_ + wz_test::read_file(wz_test::source_dir() + "/tests/torvane/usage.txt");
  wz_test::TempDir home_;
};

TEST_F(OptionsTest, UsageAndVersionTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{}, usage_, 255},
      {{"--help"}, usage_, 0},
      {{"-?", "t"}, usage_, 0},
      {{"-V"}, version_, 0},
      {{"--version", "t"}, version_, 0},
      // The first of them ends the run: nothing after it is acted on or
      // reported.
      {{"-V", "--help", "-V"}, version_, 0},
      {{"--help", "--nosuch", "-k"}, usage_, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    wz_test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

// The system and processor every version line names are those of the
// build: on a build for the machine it runs on, what the kernel says.
TEST(VersionLine, NamesTheSystemAndProcessorOfANativeBuild) {
  if (WZ_CROSS_BUILD) GTEST_SKIP() << "built for another system";
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_STREQ(WZ_SYSTEM_TYPE, names.sysname);
  EXPECT_STREQ(WZ_MACHINE_TYPE, names.machine);
}

TEST_F(OptionsTest, BadOptionsEndWithTheParsersStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"--nosuch", "t"}, "torvane: unknown option '--nosuch'\n", 2},
      {{"-x", "t"}, "torvane: unknown option '-x'\n", 2},
      {{"--so", "t"}, "torvane: ambiguous option '--so' (sort-index, sort_key_blocks)\n", 3},
      {{"--analyze=1", "t"}, "torvane: option '--analyze' cannot take an argument\n", 4},
      {{"t", "-k"}, "torvane: option '-k' requires an argument\n", 5},
      {{"t", "--block-search"}, "torvane: option '--block-search' requires an argument\n", 5},
      {{"-O", "sort=5", "t"}, "torvane: variable prefix 'sort' is not unique\n", 6},
      {{"-O", "nosuch=5", "t"}, "torvane: unknown variable 'nosuch=5'\n", 7},
      {{"--sort_buffer_size=1X", "t"},
       "Unknown suffix 'X' used for variable 'sort_buffer_size' (value '1X')\n"
       "torvane: Error while setting value '1X' to 'sort_buffer_size'\n",
       9},
      // Conflicts found after parsing.
      {{"-u", "-q", "t"}, "torvane: --unpack can't be used with --quick or --sort-records\n", 1},
      {{"-u", "-R", "1", "t"}, "torvane: --unpack can't be used with --quick or --sort-records\n",
       1},
      {{"--character-sets-dir=/nonexistent/sets", "-C", "nosuch", "t"},
       "\atorvane: Collation 'nosuch' is not a compiled collation and is not specified in the "
       "'/nonexistent/sets/Index.xml' file\n",
       1},
      // A known set is taken: the table is looked at.
      {{"-C", "latin1_bin", "nosuch"}, "torvane: error: File 'nosuch' doesn't exist\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    wz_test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(OptionsTest, NumbersAreClampedAndRoundedByTheirRows) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> shown;
  };
  const Case cases[] = {
      {{},
       {{"key_buffer_size", "520192"}, {"read_buffer_size", "262136"},
        {"write_buffer_size", "262136"}, {"sort_buffer_size", "2097144"},
        {"sort_key_blocks", "16"}, {"decode_bits", "9"}, {"keys-used", "16"},
        {"block-search", "4294967295"}, {"sort-records", "0"}, {"quick", "FALSE"}}},
      {{"--key_buffer_size=10000", "--sort_buffer_size=100", "--sort_key_blocks=200",
        "--decode_bits=1"},
       {{"key_buffer_size", "8192"}, {"sort_buffer_size", "4096"}, {"sort_key_blocks", "100"},
        {"decode_bits", "4"}}},
      {{"--read_buffer_size=16M", "-O", "write_buffer_size=1K", "--set-variable=sort-key-blocks=50",
        "--decode-bits=17", "--key_buffer_size=3"},
       {{"read_buffer_size", "16777208"}, {"write_buffer_size", "1016"},
        {"sort_key_blocks", "50"}, {"decode_bits", "17"}, {"key_buffer_size", "8"}}},
      // 32-bit variables: larger numbers stop at all ones.
      {{"-k", "4294967296", "-b", "5000000000", "--read_buffer_size=8G"},
       {{"keys-used", "4294967295"}, {"block-search", "4294967295"},
        {"read_buffer_size", "4294967287"}}},
      // The sort key is the key number less one: 1 to 16, then 16.
      {{"-R", "1"}, {{"sort-records", "0"}}},
      {{"-R", "0"}, {{"sort-records", "0"}}},
      {{"-R", "16"}, {{"sort-records", "15"}}},
      {{"-R", "17"}, {{"sort-records", "15"}}},
      {{"-qq"}, {{"quick", "TRUE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back("--help");
    wz_test::ProgramResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> values = variables(r.out);
    for (const auto& [name, value] : c.shown) EXPECT_EQ(values[name], value) << name;
  }
}

TEST_F(OptionsTest, OptionsFileGroupIsTorvane) {
  wz_test::write_file(home_.file(".wz.cnf"),
                      "[torvane]\nkey_buffer_size=64K\nsilent\n[pellund]\nsort_key_blocks=5\n");
  wz_test::ProgramResult r = run({"--help"});
  std::map<std::string, std::string> values = variables(r.out);
  EXPECT_EQ(values["key_buffer_size"], "61440");
  EXPECT_EQ(values["sort_key_blocks"], "16");
  // The command line comes after the file.
  values = variables(run({"--key_buffer_size=16K", "--help"}).out);
  EXPECT_EQ(values["key_buffer_size"], "12288");
}

// In-process: the options each command line leaves, parsed for a run on
// a table that does not exist.
class ModeBitsTest : public ::testing::Test {
 protected:
  // The run's standard output is a file: the test program's own may be a
  // terminal, which would add the progress mode to every case.
  torvane_options parse(std::vector<std::string> options) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(tmpfile(), fclose);
    if (!file) {
      ADD_FAILURE() << "tmpfile: " << strerror(errno);
      return {};
    }
    return parse(std::move(options), file.get());
  }

  torvane_options parse(std::vector<std::string> options, FILE* out) {
    std::vector<std::string> args{"torvane"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir_.file("none"));
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    wz_test::CaptureFd err(2);
    cli_run run{out, stderr, 0, nullptr, nullptr};
    torvane_options parsed;
    int status = 0;
    EXPECT_TRUE(get_options(&run, static_cast<int>(args.size()), argv.data(), &parsed, &status));
    cli_finish(&run, status, 0);
    err.finish();
    return parsed;
  }

  wz_test::TempDir dir_;
};

TEST_F(ModeBitsTest, EachOptionSetsItsModes) {
  struct Case {
    std::vector<std::string> options;
    uint32_t testflag;
    uint32_t verbose = 0;
    uint8_t quick = 0;
    uint32_t follow_links = 1;
    int tmpfile_flags = O_RDWR | O_TRUNC | O_EXCL;
  };
  const Case cases[] = {
      {{}, 0},
      {{"-a"}, TEST_ANALYZE},
      {{"-d"}, TEST_DESCRIBE},
      {{"-e"}, TEST_EXTEND},
      {{"-i"}, TEST_INFO},
      {{"-f"}, TEST_FORCE, 0, 0, 1, O_RDWR | O_TRUNC},
      {{"-l"}, 0, 0, 0, 0},
      {{"-q"}, 0, 0, 1},
      {{"-q", "--quick"}, 0, 0, 1},
      {{"-r"}, TEST_REPAIR},
      {{"-o"}, TEST_SAFE_REPAIR},
      {{"-o", "-r"}, TEST_REPAIR},
      {{"-r", "-o"}, TEST_SAFE_REPAIR},
      {{"-s"}, TEST_SILENT},
      {{"-ss"}, TEST_SILENT | TEST_VERY_SILENT},
      {{"-S"}, TEST_SORT_INDEX},
      {{"-R", "2"}, TEST_SORT_RECORDS},
      {{"-u"}, TEST_UNPACK | TEST_REPAIR},
      {{"-vvv"}, TEST_VERBOSE, 3},
      {{"-v", "--verbose"}, TEST_VERBOSE, 2},
      {{"-w"}, TEST_WAIT},
      // Nothing is left over from the runs before.
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const torvane_options parsed = parse(c.options);
    EXPECT_EQ(parsed.testflag, c.testflag);
    EXPECT_EQ(parsed.verbose, c.verbose);
    EXPECT_EQ(parsed.rep_quick, c.quick);
    EXPECT_EQ(parsed.opt_follow_links, c.follow_links);
    EXPECT_EQ(parsed.tmpfile_createflag, c.tmpfile_flags);
  }
}

TEST_F(ModeBitsTest, ProgressOnATerminalUnlessSilent) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  FILE* terminal = fdopen(open(ptsname(master), O_WRONLY | O_NOCTTY), "w");
  ASSERT_NE(terminal, nullptr);
  EXPECT_EQ(parse({}, terminal).testflag, TEST_PROGRESS);
  EXPECT_EQ(parse({"-s"}, terminal).testflag, TEST_SILENT);
  fclose(terminal);
  close(master);
}

}  // namespace
