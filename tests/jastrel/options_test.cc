// jastrel's command line: the letter scan, the help and version texts,
// option errors, the resource-usage report, and the number of tables kept
// open at once under the process's open-file limits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "programs/jastrel/jastrel.h"
#include "runtime/wz_sys.h"
#include "tests/jastrel/jastrel_fixture.h"
#include "tests/support/table_builder.h"

namespace {

using jastrel_test::JastrelTest;

// The version line names the system and processor this build is for.
const std::string kVersion =
    std::string("jastrel  Ver 3.3 for ") + WZ_SYSTEM_TYPE + " at " + WZ_MACHINE_TYPE + "\n";
const std::string kHelp =
    kVersion +
    "Write info about whats in a ISAM log file.\n"
    "If no file name is given isam.log is used\n"
    "\n"
    "Usage: jastrel [-?iruvIPV] [-c #] [-f #] [-F filepath/] [-o #] [-R file recordpos] "
    "[-w write_file] [log-filename [table ...]] \n"
    "\n"
    "Options: -? or -I \"Info\"     -V \"version\"   -c \"do only # commands\"\n"
    "         -f \"max open files\" -F \"filepath\"  -i \"extra info\"\n"
    "         -o \"offset\"         -p # \"remove # components from path\"\n"
    "         -r \"recover\"        -R \"file recordposition\"\n"
    "         -u \"update\"         -v \"verbose\"   -w \"write file\"\n"
    "         -P \"processes\"\n"
    "\n"
    "One can give a second and a third '-v' for more verbose.\n"
    "Normaly one does a update (-u).\n"
    "If a recover is done all writes and all possibly updates and deletes is done\n"
    "and errors are only counted.\n"
    "If one gives table names as arguments only these tables will be updated\n"
    "\n";
// The statistics of the log each test writes.
const std::string kStats =
    "Commands   Used count    Errors   Recover errors\n"
    "close               1         0                0\n"
    "Total               1         0                0\n";

class OptionsTest : public JastrelTest {
 protected:
  void SetUp() override {
    write_logs({"close file=1\n", "close file=1\nclose file=2\n"}, {"isam.log", "other.log"});
  }
};

TEST_F(OptionsTest, LetterScan) {
  const std::string other_stats =
      "Commands   Used count    Errors   Recover errors\n"
      "close               2         0                0\n"
      "Total               2         0                0\n";
  const std::string missing = "option \"%\" used without or with wrong argument\n";
  auto missing_value = [&](char letter) {
    std::string text = missing;
    text[text.find('%')] = letter;
    return text;
  };
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"-?"}, kHelp, "", 0},
      {{"-I", "-v"}, kHelp, "", 0},
      // Help with a log name after it: the log is read too.
      {{"-?", "other.log"}, kHelp + other_stats, "", 0},
      {{"-V"}, kVersion + kStats, "", 0},
      {{"-#anything", "-", "-V"}, kVersion + kStats, "", 0},
      // Values: the rest of the word, else the next word; a value ends the
      // word's letters.
      {{"-c1v", "other.log"}, "Commands   Used count    Errors   Recover errors\n"
                               "close               1         0                0\n"
                               "Total               1         0                0\n",
       "", 0},
      {{"-c", "0", "-v", "other.log"}, "", "", 0},
      // After the log name every word is a table name.
      {{"other.log", "-v"}, "", "", 0},
      {{"-R", "file"}, "", missing_value('R'), 1},
      {{"-Rfile"}, "", missing_value('R'), 1},
      {{"-v", "-c"}, "", missing_value('c'), 1},
      {{"-w"}, "", missing_value('w'), 1},
      {{"-F"}, "", missing_value('F'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    wz_test::ProgramResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// A word that is no option ends the run before the log is read: a table
// beside an "isam.log" that would change it stays as it was.
TEST_F(OptionsTest, IllegalOptionsReplayNothing) {
  wz_init();
  ASSERT_EQ(wz_test::create_table(dir_.file("t"), "fields n4 n8; key unique 4@f0"), 0);
  wz_end(0);
  write_log("open file=1 name=t.ISM\nwrite file=1 pos=0 row=" +
            wz_test::hex(wz_test::le_bytes(7, 4) + "abcdefgh") + "\nclose file=1\n");
  auto table = [&] {
    return wz_test::read_file(dir_.file("t.ISM")) + wz_test::read_file(dir_.file("t.ISD"));
  };
  const std::string before = table();
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      // As letters these were -, v, e, r (a recover replay), s, i, o...
      {{"--version"}, kVersion, "", 0},
      {{"--verbose"}, "", "illegal option: \"--verbose\"\n", 1},
      {{"--help"}, kHelp, "", 0},
      // The long words end the run even where the log would be replayed.
      {{"-u", "--version", "isam.log"}, kVersion, "", 0},
      {{"-u", "--help"}, kHelp, "", 0},
      {{"-x"}, "", "illegal option: \"-x\"\n", 1},
      {{"-x", "isam.log"}, "", "illegal option: \"-x\"\n", 1},
      {{"-uvx"}, "", "illegal option: \"-x\"\n", 1},
      {{"-V", "-u", "-x"}, kVersion, "illegal option: \"-x\"\n", 1},
      {{"--"}, "", "illegal option: \"--\"\n", 1},
      {{"--update"}, "", "illegal option: \"--update\"\n", 1},
      {{"--version=2"}, "", "illegal option: \"--version=2\"\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    for (bool built : {false, true}) {
      wz_test::ProgramResult r = built ? run_built(c.args) : run(c.args);
      // The built program names itself by its path.
      const std::string path = wz_test::built_program("programs/jastrel/jastrel");
      for (size_t at; built && (at = r.out.find(path)) != std::string::npos;)
        r.out.replace(at, path.size(), "jastrel");
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(table() == before);
    }
  }
  // The log does change the table when asked to.
  wz_test::ProgramResult r = run({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(table() == before);
}

TEST_F(OptionsTest, MissingLogAndUsageReport) {
  wz_test::ProgramResult r = run({"none.log"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("none.log"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);

  r = run_built({"-i"});
  EXPECT_EQ(r.out, kStats);
  EXPECT_NE(r.err.find("\nUser time "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Voluntary context switches "), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

// The number of tables kept open at once, in a child process whose
// limits are set first (as prlimit would).
int32_t tables_under(rlim_t soft, rlim_t hard, int32_t requested) {
  int pipe_fds[2];
  if (pipe(pipe_fds)) return -100;
  pid_t child = fork();
  if (child == 0) {
    rlimit limit{soft, hard};
    int32_t tables =
        setrlimit(RLIMIT_NOFILE, &limit) ? -200 : tables_open_at_once(requested, stderr);
    if (write(pipe_fds[1], &tables, sizeof tables) != sizeof tables) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  int32_t tables = -300;
  if (read(pipe_fds[0], &tables, sizeof tables) != sizeof tables) tables = -400;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return tables;
}

TEST(OpenFileLimit, TablesOpenAtOnce) {
  struct Case {
    rlim_t soft, hard;
    int32_t requested, tables;
  };
  const Case cases[] = {
      {1024, 1024, 0, 509},
      // The soft limit is raised to the hard one.
      {64, 1024, 0, 509},
      {20, 20, 8, 7},
      // -f never lowers the limit, and asks for at most 8 files.
      {1024, 1024, 3, 509},
      {20, 20, 1000, 7},
      // Too few files for even one table: still one.
      {5, 5, 0, 1},
      {3, 3, 0, 1},
      {6, 6, 0, 1},
      // A request above the hard limit raises it.
      {5, 5, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.soft << ":" << c.hard << " -f" << c.requested);
    EXPECT_EQ(tables_under(c.soft, c.hard, c.requested), c.tables);
  }
}

// The built program under prlimit's limits.
TEST_F(OptionsTest, RunsUnderPrlimit) {
  wz_test::ProgramResult r = run_built({"-f", "1"}, {"prlimit", "--nofile=20:20", "--"});
  EXPECT_EQ(r.out, kStats);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
