// The main job end to end: tools/main_job.sh run on this build's programs
// on a small table, in a temporary folder.  Every step succeeds, the rows
// of the compressed table are the generator's live rows (decoded by the
// Python reader of compressed data files and through the engine), and the
// table is described as compressed.  The generator's log is counted as the
// independent Python log reader counts it, and replayed on an empty table
// that then holds the generator's rows, row for row in file order (the
// Python reader of data files).  A failing step stops the job with its
// status, and its folder is removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/pellund/pack_driver.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

// This build's folder.
const std::string kBuild = wz_test::built_program(".");

const std::string kSteps[] = {"torvane t", "torvane -r t", "torvane -e t", "pellund t",
                              "torvane -rq t", "torvane -d -v t"};
// After the table's steps: the log printed, then replayed on an empty copy.
const std::string kLogSteps[] = {"jastrel isam.log", "mkdir replay", "", "cp isam.log replay/",
                                 "cd replay", "jastrel -u isam.log", "torvane -e t"};

wz_test::ProgramResult main_job(const std::string& tmp, std::vector<std::string> args) {
  wz_test::ProgramRun run;
  run.program = wz_test::source_dir() + "/tools/main_job.sh";
  run.args = std::move(args);
  run.env = {"TMPDIR=" + tmp};
  run.time_limit_seconds = 300;
  return wz_test::run_program(run);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The commands the job showed, without their "$ ".
std::vector<std::string> shown(const std::string& out) {
  std::vector<std::string> commands;
  for (const std::string& line : lines_of(out))
    if (line.rfind("$ ", 0) == 0) commands.push_back(line.substr(2));
  return commands;
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The records of a compressed data file, decoded in Python from the field
// lengths of the table's description ("fields n4 e20 ...").
std::vector<std::string> python_rows(const std::string& table, const std::string& description) {
  std::smatch fields;
  EXPECT_TRUE(std::regex_search(description, fields, std::regex("fields ([^;]*)")));
  std::string lengths;
  const std::string list = fields[1];
  const std::regex field("[a-z0](\\d+)");
  for (std::sregex_iterator f(list.begin(), list.end(), field), end; f != end; ++f)
    lengths += " " + (*f)[1].str();
  int status = -1;
  const std::string out = wz_test::run_command("python3 '" + wz_test::source_dir() +
                                                   "/tests/pellund/packed_decoder.py' '" + table +
                                                   ".ISD'" + lengths,
                                               &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(out))
    if (line.rfind("row ", 0) == 0) rows.push_back(wz_test::unhex(line.substr(line.rfind(' ') + 1)));
  return rows;
}

// The live rows of a table in file order, each as hex, read from the
// files' layout by the Python reader.
std::vector<std::string> oracle_rows(const std::string& table) {
  int status = -1;
  const std::string out = wz_test::run_command(
      "python3 '" + wz_test::source_dir() + "/tests/torvane/rows_oracle.py' '" + table + "'", &status);
  EXPECT_EQ(status, 0) << out;
  return lines_of(out);
}

// The statistics jastrel prints for a log, from the Python log reader's
// entries: a row for each command used, then the total.
std::string log_statistics(const std::string& log) {
  int status = -1;
  const std::string out = wz_test::run_command(
      "python3 '" + wz_test::source_dir() + "/tests/engine/log_oracle.py' '" + log + "'", &status);
  EXPECT_EQ(status, 0) << out;
  const char* const names[] = {"open", "write", "update", "delete", "close", "extra", "lock"};
  long used[7] = {}, errors[7] = {};
  const std::regex head(" command=(\\d) .* result=(\\d+)");
  for (const std::string& line : lines_of(out)) {
    std::smatch entry;
    if (!std::regex_search(line, entry, head)) continue;
    used[std::stoi(entry[1])]++;
    if (entry[2] != "0") errors[std::stoi(entry[1])]++;
  }
  std::string text = "Commands   Used count    Errors   Recover errors\n";
  long total = 0, total_errors = 0;
  char row[80];
  for (int c = 0; c < 7; c++) {
    if (!used[c]) continue;
    snprintf(row, sizeof row, "%-12s%9ld%10ld%17ld\n", names[c], used[c], errors[c], 0L);
    text += row;
    total += used[c];
    total_errors += errors[c];
  }
  snprintf(row, sizeof row, "%-12s%9ld%10ld%17ld\n", "Total", total, total_errors, 0L);
  return text + row;
}

// What the job printed after the command shown as `command`, up to the
// next command.
std::string output_of(const std::string& out, const std::string& command) {
  const size_t at = out.find("$ " + command + "\n");
  if (at == std::string::npos) return "";
  const size_t start = at + command.size() + 3;
  const size_t end = out.find("\n$ ", start - 1);
  return out.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

TEST(MainJobTest, EveryStepSucceedsAndTheRowsSurviveCompression) {
  wz_test::TempDir tmp;
  const wz_test::ProgramResult job = main_job(tmp.path(), {"-k", kBuild, "300"});
  ASSERT_EQ(job.status, 0) << job.out << job.err;

  // The generator's command first, then the steps in order, then the log's.
  const std::vector<std::string> commands = shown(job.out);
  ASSERT_EQ(commands.size(), 14u) << job.out;
  EXPECT_TRUE(std::equal(std::begin(kSteps), std::end(kSteps), commands.begin() + 1)) << job.out;
  std::smatch made;
  ASSERT_TRUE(std::regex_match(commands[0], made,
                               std::regex("wz_make_table --log=isam.log t '([^']*)' 300 .*")))
      << commands[0];
  const std::string description = made[1];
  for (size_t i = 0; i < std::size(kLogSteps); i++) {
    const std::string expected =
        kLogSteps[i].empty() ? "wz_make_table replay/t '" + description + "' 0" : kLogSteps[i];
    EXPECT_EQ(commands[7 + i], expected);
  }
  const std::string describe = job.out.substr(job.out.find("$ torvane -d -v t"));
  EXPECT_NE(describe.find("\nRecord format: Compressed\n"), std::string::npos) << describe;

  // Kept as asked: the last line names the folder, under TMPDIR.
  const std::vector<std::string> lines = lines_of(job.out);
  const std::string folder = lines.back();
  EXPECT_EQ(folder.rfind(tmp.path() + "/", 0), 0u) << folder;

  // The generator's live rows: its shown command run again elsewhere.
  ASSERT_EQ(mkdir(tmp.file("again").c_str(), 0700), 0);
  int status = -1;
  const std::string again = wz_test::run_command("cd '" + tmp.file("again") + "' && '" + kBuild +
                                                     "/tests/wz_make_table' " +
                                                     commands[0].substr(commands[0].find(' ') + 1),
                                                 &status);
  ASSERT_EQ(status, 0) << again;
  int error = 0;
  const std::vector<std::string> live = sorted(pellund_test::engine_rows(tmp.file("again/t"), &error));
  ASSERT_EQ(error, 0);
  ASSERT_EQ(live.size(), 270u);  // 300 written, 30 deleted

  EXPECT_EQ(sorted(python_rows(folder + "/t", description)), live);
  EXPECT_EQ(sorted(pellund_test::engine_rows(folder + "/t", &error)), live);
  EXPECT_EQ(error, 0);

  // The log: printed as the independent reader counts it, replayed in full
  // onto the empty copy, which then holds the generated rows where the
  // generator put them.
  const std::string statistics = log_statistics(folder + "/isam.log");
  EXPECT_NE(statistics.find("\nwrite             300         0"), std::string::npos) << statistics;
  EXPECT_EQ(output_of(job.out, "jastrel isam.log"), statistics);
  EXPECT_EQ(output_of(job.out, "jastrel -u isam.log"),
            "Trying to update ISAM files according to log 'isam.log'\nTables updated "
            "successfully\n\n" +
                statistics);
  const std::vector<std::string> generated = oracle_rows(tmp.file("again/t"));
  EXPECT_EQ(generated.size(), 270u);
  EXPECT_EQ(oracle_rows(folder + "/replay/t"), generated);
  EXPECT_EQ(sorted(pellund_test::engine_rows(folder + "/replay/t", &error)), live);
  EXPECT_EQ(error, 0);
}

// A fake build folder: the real generator, a torvane that fails the
// thorough check with status 3, and a pellund and jastrel that must not run.
TEST(MainJobTest, StopsAtTheFirstFailingStep) {
  wz_test::TempDir tmp, build;
  const std::string tools[] = {"tests", "programs", "programs/torvane", "programs/pellund",
                               "programs/jastrel"};
  for (const std::string& dir : tools) ASSERT_EQ(mkdir(build.file(dir).c_str(), 0700), 0);
  ASSERT_EQ(symlink(wz_test::built_program("tests/wz_make_table").c_str(),
                    build.file("tests/wz_make_table").c_str()),
            0);
  wz_test::write_file(build.file("programs/torvane/torvane"),
                      "#!/bin/sh\nif [ \"$1\" = -e ]; then exit 3; fi\n");
  wz_test::write_file(build.file("programs/pellund/pellund"), "#!/bin/sh\necho pellund ran\n");
  wz_test::write_file(build.file("programs/jastrel/jastrel"), "#!/bin/sh\necho jastrel ran\n");
  for (const char* program : {"torvane/torvane", "pellund/pellund", "jastrel/jastrel"})
    ASSERT_EQ(chmod(build.file(std::string("programs/") + program).c_str(), 0700), 0);

  const wz_test::ProgramResult job = main_job(tmp.path(), {build.path(), "20"});
  EXPECT_EQ(job.status, 3) << job.out << job.err;
  const std::vector<std::string> commands = shown(job.out);
  ASSERT_EQ(commands.size(), 4u) << job.out;
  EXPECT_EQ(commands.back(), "torvane -e t");
  EXPECT_EQ(job.out.find("pellund ran"), std::string::npos);
  EXPECT_EQ(job.out.find("jastrel ran"), std::string::npos);
  EXPECT_NE(job.err.find("main_job.sh: stopped: status 3 from torvane"), std::string::npos) << job.err;
  EXPECT_EQ(wz_test::run_command("ls -A '" + tmp.path() + "'"), "");  // its folder removed
}

// Refused before any folder is made.
TEST(MainJobTest, RefusesBadArguments) {
  wz_test::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, "usage: main_job.sh [-k] <build folder> [<rows>]"},
      {{kBuild, "ten"}, 2, "usage:"},
      {{kBuild, "1", "2"}, 2, "usage:"},
      {{tmp.file("none")}, 1, "main_job.sh: no build folder '" + tmp.file("none") + "'"},
      {{tmp.path()}, 1, "/tests/wz_make_table' is not built"},
  };
  for (const Case& c : cases) {
    const wz_test::ProgramResult job = main_job(tmp.path(), c.args);
    EXPECT_EQ(job.status, c.status) << job.err;
    EXPECT_NE(job.err.find(c.message), std::string::npos) << job.err;
  }
  EXPECT_EQ(wz_test::run_command("ls -A '" + tmp.path() + "'"), "");
}

}  // namespace
