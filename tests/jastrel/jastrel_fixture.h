// What jastrel's tests share: logs written by the independent writer
// (log_writer.py), runs of the program's logic in-process in the test's
// folder, and runs of the built program.
//
// Built by: header only.  Used by: tests/jastrel/print_test.cc,
// tests/jastrel/options_test.cc, tests/jastrel/replay_test.cc,
// tests/jastrel/recover_test.cc.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "programs/jastrel/jastrel.h"
#include "tests/support/cli_in_process.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace jastrel_test {

class JastrelTest : public ::testing::Test {
 protected:
  // Writes the log `name` in the test's folder from the writer's spec;
  // returns its path.
  std::string write_log(const std::string& spec, const std::string& name = "isam.log") {
    write_logs({spec}, {name});
    return dir_.file(name);
  }

  // Writes the logs named (by default "0.log", "1.log", ...) from the
  // specs, in one run of the writer; returns their names.
  std::vector<std::string> write_logs(const std::vector<std::string>& specs,
                                      const std::vector<std::string>& names = {}) {
    std::string command = "python3 '" + wz_test::source_dir() + "/tests/jastrel/log_writer.py'";
    std::vector<std::string> logs;
    for (size_t i = 0; i < specs.size(); i++) {
      std::string name = i < names.size() ? names[i] : std::to_string(i) + ".log";
      wz_test::write_file(dir_.file(name + ".spec"), specs[i]);
      command += " '" + dir_.file(name + ".spec") + "' '" + dir_.file(name) + "'";
      logs.push_back(name);
    }
    int status = -1;
    std::string out = wz_test::run_command(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return logs;
  }

  // jastrel's logic with the arguments (after the program name), in the
  // test's folder or the one given.
  wz_test::ProgramResult run(const std::vector<std::string>& args,
                             const std::string& folder = "") {
    std::vector<std::string> words{"jastrel"};
    words.insert(words.end(), args.begin(), args.end());
    char saved[4096];
    EXPECT_NE(getcwd(saved, sizeof saved), nullptr);
    EXPECT_EQ(chdir(folder.empty() ? dir_.path().c_str() : folder.c_str()), 0);
    wz_test::ProgramResult result = wz_test::run_in_process(jastrel_main, words);
    EXPECT_EQ(chdir(saved), 0);
    return result;
  }

  // The built program in the test's folder, through `prefix` (a command
  // such as prlimit and its arguments) when given, with the environment
  // changes of wz_test::ProgramRun::env, and with the streams named in
  // `terminal` ("out", "err", "out,err") on pseudo-terminals
  // (wz_test::on_terminal).
  wz_test::ProgramResult run_built(const std::vector<std::string>& args,
                                   std::vector<std::string> prefix = {},
                                   std::vector<std::string> env = {},
                                   const std::string& terminal = "") {
    // The folder is entered by a shell that then becomes the program.
    wz_test::ProgramRun run;
    run.program = "sh";
    run.args = {"-c", "cd \"$0\" && exec \"$@\"", dir_.path()};
    run.args.insert(run.args.end(), prefix.begin(), prefix.end());
    run.args.push_back(wz_test::built_program("programs/jastrel/jastrel"));
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env = std::move(env);
    return wz_test::run_program(terminal.empty() ? run : wz_test::on_terminal(run, terminal));
  }

  wz_test::TempDir dir_;
};

}  // namespace jastrel_test
