// pellund's command line, by running the built program: the usage and
// version texts with their statuses, option errors, the values options
// leave, the options file's group, and the switches that cancel or
// override each other.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/pellund/pellund_run.h"

namespace {

using pellund_test::main_rows;
using pellund_test::ProgramTest;

// Whole line with its newline, so it can be matched as the exact last bytes of the output as well
// as searched for.
const std::string kReminder = "Remember to run torvane -rq on compressed databases\n";

class OptionsTest : public ProgramTest {
 protected:
  // The table of variables that --help prints last: name -> value.
  std::map<std::string, std::string> variables(const std::string& usage) {
    // Stays empty when the usage text has no rule of dashes; looking up a name then gives an empty
    // string, and the comparison fails instead of the parse.
    std::map<std::string, std::string> values;
    const size_t table = usage.find("-----------------------------\n");
    if (table == std::string::npos) return values;
    std::istringstream lines(usage.substr(table));
    std::string line;
    // Drops the rule itself, so that the loop sees only variable lines. In each, the name ends at
    // the first space and the value starts at offset 34; substr throws std::out_of_range on a line
    // shorter than that, so nothing shorter may follow the table.
    std::getline(lines, line);
    while (std::getline(lines, line)) values[line.substr(0, line.find(' '))] = line.substr(34);
    return values;
  }

  // The version line names the system and processor this build is for.
  const std::string version_ =
      std::string("pellund Ver 5.10 for ") + WZ_SYSTEM_TYPE + " on " + WZ_MACHINE_TYPE + "\n";
  // Built from version_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string usage_ =
      version_ + wz_test::read_file(wz_test::source_dir() + "/tests/pellund/usage.txt");
};

TEST_F(OptionsTest, UsageVersionAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // The same usage text ends with status 1 when no argument was given and 0 when it was asked for.
  // An unknown option gives 2, a missing argument 5, both with nothing on standard output.
  const Case cases[] = {
      {{}, usage_, "", 1},
      {{"--help"}, usage_, "", 0},
      {{"-?", path("t")}, usage_, "", 0},
      {{"-V"}, version_, "", 0},
      {{"--version", "-?", path("t")}, version_, "", 0},
      {{"--bogus", path("t")}, "", "pellund: unknown option '--bogus'\n", 2},
      {{"-p"}, "", "pellund: option '-p' requires an argument\n", 5},
      {{"--join"}, "", "pellund: option '--join' requires an argument\n", 5},
  };
  for (const Case& c : cases) {
    wz_test::ProgramResult r = pellund(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Help and version act on no table.
  EXPECT_FALSE(exists("t.TMD"));
}

TEST_F(OptionsTest, ValuesLeftByOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string backup, packlength, wait;
  };
  const Case cases[] = {
      {{}, "FALSE", "0", "FALSE"},
      {{"-b", "-w", "-p2"}, "TRUE", "2", "TRUE"},
      {{"--backup", "--packlength=3"}, "TRUE", "3", "FALSE"},
      // Above 3 means "choose": 0.
      {{"-p4"}, "FALSE", "0", "FALSE"},
      {{"--packlength=4294967295"}, "FALSE", "0", "FALSE"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Goes last, so that the options under test are already parsed when the variables are printed;
    // the run then needs no table.
    args.push_back("--help");
    std::map<std::string, std::string> values = variables(pellund(args).out);
    EXPECT_EQ(values["backup"], c.backup);
    EXPECT_EQ(values["packlength"], c.packlength);
    EXPECT_EQ(values["wait"], c.wait);
  }
}

TEST_F(OptionsTest, OptionsFileGroupIsPellund) {
  // The verbose of the other group stands later in the file: if both groups were read, the last
  // switch would win and the first run would print.
  wz_test::write_file(home_.file(".wz.cnf"), "[pellund]\nsilent\n[torvane]\nverbose\n");
  make_table("t", pellund_test::kMainTable, main_rows(100));
  // A table for each run, as the first one leaves t compressed.
  make_table("u", pellund_test::kMainTable, main_rows(100));
  // Silent from the file: no reminder.
  wz_test::ProgramResult r = pellund({path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The command line comes after the file.
  r = pellund({"-v", path("u")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Compressing " + path("u.ISD") + ": (100 records)\n"), std::string::npos);
  EXPECT_NE(r.out.find(kReminder), std::string::npos) << r.out;
}

TEST_F(OptionsTest, SilentAndVerboseTheLastWins) {
  make_table("t", pellund_test::kMainTable, main_rows(100));
  make_table("u", pellund_test::kMainTable, main_rows(100));
  wz_test::ProgramResult r = pellund({"-v", "-s", path("t")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = pellund({"-s", "-v", path("u")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("- Compressing file\n"), std::string::npos);
  // Compares the tail of the output, so nothing may be printed after the reminder.
  EXPECT_EQ(r.out.substr(r.out.size() - kReminder.size()), kReminder);
}

TEST_F(OptionsTest, JoinCancelsBackupAndTemporaryFolder) {
  make_table("a", pellund_test::kMainTable, main_rows(40));
  // The rows of b carry on where those of a stop, so the join, 40 rows of a and then 40 of b, must
  // read back as main_rows(80) in that order.
  make_table("b", pellund_test::kMainTable, main_rows(40, 40));
  wz_test::TempDir tmp;
  wz_test::ProgramResult r =
      pellund({"-b", "-T", tmp.path(), "-j", path("new"), path("a"), path("b")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists("a.OLD"));
  EXPECT_FALSE(exists("new.OLD"));
  // With -A, ls lists dot files too but not the folder's own entries, so empty output means that
  // nothing was left there.
  EXPECT_EQ(wz_test::run_command("ls -A '" + tmp.path() + "'"), "");
  int error = 0;
  std::vector<std::string> rows = main_rows(80);
  EXPECT_EQ(rows_of("new", &error), rows);
}

}  // namespace
