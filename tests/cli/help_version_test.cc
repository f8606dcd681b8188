// --help and --version on the frame: only the first of them is answered,
// in either manner (at once, with the parser silent for the rest of the
// line, or after the parse, after the parser's own messages); the run then
// ends with status 0 and does nothing else.  Also the version line, checked
// against uname(2), and the frame of a help text.
#include "programs/cli/help_version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "programs/cli/cli.h"
#include "runtime/wz_sys.h"
#include "tests/support/cli_in_process.h"

namespace {

using wz_test::ProgramResult;
using wz_test::run_in_process;

int32_t opt_count;
cli_help_version record;

const wz_option options[] = {
    {"count", 'c', "A number.", &opt_count, nullptr, nullptr, WZ_GET_INT, WZ_ARG_REQUIRED, 1, 0, 0, 0, 0, 0},
    {"help", '?', "Display this help and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0, 0, 0, 0, 0,
     0},
    {"version", 'V', "Output version information and exit.", nullptr, nullptr, nullptr, WZ_GET_NO_ARG, WZ_ARG_NONE, 0,
     0, 0, 0, 0, 0},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0},
};

int get_one_option(int optid, const wz_option*, char*) {
  cli_note_help_version(&record, optid);
  return 0;
}

void help(FILE* out) { fputs("HELP\n", out); }
void version(FILE* out) { fputs("VERSION\n", out); }

// A program that answers in the manner given and otherwise says it ran.
int answering(cli_run* run, int argc, char** argv, cli_answer when) {
  record = {run->out, help, version, when};
  int status = cli_start(run, argc, argv, nullptr, options, get_one_option);
  if (!cli_help_version_answered(record, &status) && status == 0) fprintf(run->out, "ran count=%d\n", opt_count);
  return cli_finish(run, status, 0);
}

int at_once_main(cli_run* run, int argc, char** argv) { return answering(run, argc, argv, cli_answer::kAtOnce); }
int after_parse_main(cli_run* run, int argc, char** argv) {
  return answering(run, argc, argv, cli_answer::kAfterParse);
}

ProgramResult run(cli_entry entry, const std::vector<std::string>& words) {
  std::vector<std::string> args{"prog"};
  args.insert(args.end(), words.begin(), words.end());
  return run_in_process(entry, args);
}

TEST(HelpVersionTest, TheFirstAskedIsAnsweredAndNothingElseIsDone) {
  const std::string unknown = "prog: unknown option '--bogus'\n";
  const std::string no_value = "prog: option '--count' requires an argument\n";
  const struct {
    std::vector<std::string> words;
    std::string out;
    std::string err_after_parse;  // answering at once, the parser says nothing
  } cases[] = {
      {{"--version"}, "VERSION\n", ""},
      {{"-?"}, "HELP\n", ""},
      {{"--help", "--version", "-V", "-?"}, "HELP\n", ""},
      {{"-V", "--help", "-?"}, "VERSION\n", ""},
      {{"--count=3", "--version", "word"}, "VERSION\n", ""},
      {{"--help", "--bogus"}, "HELP\n", unknown},
      {{"--version", "--count"}, "VERSION\n", no_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    for (const cli_answer when : {cli_answer::kAtOnce, cli_answer::kAfterParse}) {
      const bool at_once = when == cli_answer::kAtOnce;
      SCOPED_TRACE(at_once ? "at once" : "after the parse");
      ProgramResult r = run(at_once ? at_once_main : after_parse_main, c.words);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, at_once ? "" : c.err_after_parse);
    }
  }
}

// Neither asked before the parse stopped, or neither at all: the run is as
// it would be without the piece.
TEST(HelpVersionTest, NotAskedTheRunGoesOn) {
  const struct {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--count=3", "word"}, 0, "ran count=3\n", ""},
      {{"--bogus", "--help"}, 2, "", "prog: unknown option '--bogus'\n"},
      // "--version" is taken as the count, which it is not.
      {{"--count", "--version"},
       9,
       "",
       "Unknown suffix '-' used for variable 'count' (value '--version')\n"
       "prog: Error while setting value '--version' to 'count'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    for (cli_entry entry : {at_once_main, after_parse_main}) {
      SCOPED_TRACE(entry == at_once_main ? "at once" : "after the parse");
      ProgramResult r = run(entry, c.words);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The parser's messages are turned off only for the rest of the line that
// asked: the next run in the process reports its errors again.
TEST(HelpVersionTest, AnsweringAtOnceSilencesOnlyThatLine) {
  ASSERT_EQ(run(at_once_main, {"--help", "--bogus"}).err, "");
  EXPECT_TRUE(wz_getopt_print_errors);
  ProgramResult r = run(at_once_main, {"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "prog: unknown option '--bogus'\n");
}

TEST(HelpVersionTest, VersionLineNamesTheBuildsSystem) {
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  const char* saved = wz_progname;
  wz_progname = "prog";
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  ASSERT_NE(out, nullptr);
  cli_version_line(out, "7.2");
  fclose(out);
  wz_progname = saved;
  EXPECT_EQ(std::string(text, length),
            std::string("prog  Ver 7.2 for ") + names.sysname + " at " + names.machine + "\n");
  free(text);
}

cli_usage frame;

int usage_main(cli_run* run, int argc, char** argv) {
  int status = cli_start(run, argc, argv, nullptr, nullptr, nullptr);
  if (status == 0) cli_print_usage(run->out, frame);
  return cli_finish(run, status, 0);
}

// The frame's parts in their order, each only when it is given.
TEST(HelpVersionTest, UsageFrame) {
  const char* groups[] = {"first", "second", nullptr};
  const std::string usage_line = "Usage: prog [OPTIONS] files...\n";
  const std::string option_line = "--count=#";
  const std::string after = "  --extra    A line of the program's own.\n";
  const std::string files = "The following groups are read: first second\n";
  const std::string variables = "\nVariables (--variable-name=value)\n";

  frame = {version, "Does things.\n\n", "[OPTIONS] files...", options, after.c_str(), groups};
  ProgramResult r = run_in_process(usage_main, {"prog"});
  ASSERT_EQ(r.status, 0);
  const std::string& out = r.out;
  ASSERT_TRUE(out.starts_with("VERSION\nDoes things.\n\n" + usage_line)) << out;
  const size_t at_option = out.find(option_line), at_after = out.find(after), at_files = out.find(files),
               at_variables = out.find(variables);
  EXPECT_LT(usage_line.size(), at_option);
  EXPECT_LT(at_option, at_after);
  EXPECT_LT(at_after, at_files);
  EXPECT_LT(at_files, at_variables);
  EXPECT_NE(at_variables, std::string::npos);
  EXPECT_NE(out.find("\ncount ", at_variables), std::string::npos) << out;

  frame = {nullptr, "Does things.\n", "x", options, nullptr, nullptr};
  r = run_in_process(usage_main, {"prog"});
  EXPECT_TRUE(r.out.starts_with("Does things.\nUsage: prog x\n")) << r.out;
  EXPECT_EQ(r.out.find("VERSION"), std::string::npos);
  EXPECT_EQ(r.out.find("groups are read"), std::string::npos);
  EXPECT_NE(r.out.find(variables), std::string::npos);
}

}  // namespace
