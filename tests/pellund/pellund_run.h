// What pellund's end-to-end tests share: tables of known rows made through
// the engine, the built programs run on them as processes, and what a
// table's files look like afterwards.
//
// Built by: header only.  Used by: tests/pellund/pellund_e2e_test.cc,
// tests/pellund/options_test.cc, tests/pellund/crash_test.cc,
// tests/pellund/io_fault_test.cc.
#pragma once

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/pellund/pack_driver.h"
#include "tests/pellund/pellund_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace pellund_test {

// The rows of the tests' main table: a unique name, a space-padded text, a
// mostly-zero 8-byte column and a column of three values (39 bytes).
inline const char kMainTable[] = "fields n5 e20 n8 n6; key unique 1@f0; key 1@f1";

inline std::string main_row(size_t i) {
  static const char* const words[] = {"alder", "birch", "cedar", "hazel", "larch", "maple", "rowan"};
  static const char* const values[] = {"red   ", "green ", "blue  "};
  std::string name = std::to_string(i % 10000);
  name = "R" + std::string(4 - name.size(), '0') + name;
  std::string text = std::string(words[i % 7]) + " " + words[(i / 7) % 7];
  text.resize(20, ' ');
  std::string zeros(8, '\0');
  if (i % 9 == 0) zeros[0] = static_cast<char>(1 + i % 200);
  return name + text + zeros + values[i % 3];
}

inline std::vector<std::string> main_rows(size_t count, size_t first = 0) {
  std::vector<std::string> rows;
  for (size_t i = first; i < first + count; i++) rows.push_back(main_row(i));
  return rows;
}

// The rows left after deleting some by index.
inline std::vector<std::string> without(std::vector<std::string> rows, const std::set<size_t>& gone) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < rows.size(); i++)
    if (!gone.count(i)) kept.push_back(std::move(rows[i]));
  return kept;
}

class ProgramTest : public PellundTest {
 protected:
  wz_test::ProgramResult run(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> env = {}) {
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/" + program + "/" + program);
    run.argv0 = program;
    run.args = std::move(args);
    run.env = std::move(env);
    run.env.push_back("HOME=" + home_.path());
    return wz_test::run_program(run);
  }
  wz_test::ProgramResult pellund(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return run("pellund", std::move(args), std::move(env));
  }
  wz_test::ProgramResult torvane(std::vector<std::string> args) {
    return run("torvane", std::move(args));
  }

  std::string path(const std::string& name) { return dir_.file(name); }
  std::string file(const std::string& name) { return wz_test::read_file(dir_.file(name)); }
  bool exists(const std::string& name) { return wz_test::path_exists(dir_.file(name)); }

  // The table's rows through the engine, and whether it opened.
  std::vector<std::string> rows_of(const std::string& name, int* error) {
    return engine_rows(path(name), error);
  }

  // The files of the folder with their contents and modification times.
  std::map<std::string, std::pair<std::string, int64_t>> snapshot() {
    std::map<std::string, std::pair<std::string, int64_t>> all;
    std::string names = wz_test::run_command("ls -A '" + dir_.path() + "'");
    size_t start = 0;
    for (size_t end; (end = names.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string name = names.substr(start, end - start);
      const struct stat st = wz_test::lstat_of(path(name));
      all[name] = {file(name), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return all;
  }

  wz_test::TempDir home_;
};

// One way of running pellund on the two tables of TwoTablesTest: its
// arguments, in which T, B and NEW stand for the tables "t", "b" and
// "new", and whether it joins them into "new".
struct Variant {
  const char* what;
  std::vector<std::string> args;
  bool join;
};

inline const Variant kVariants[] = {
    {"single", {"T"}, false},
    {"backup", {"-b", "T"}, false},
    {"join", {"-j", "NEW", "T", "B"}, true},
};

// Two tables of the main layout kept as they were made, for runs that each
// start from them: "t" of `rows` rows of which three are deleted, and "b"
// of `b_rows` others.
class TwoTablesTest : public ProgramTest {
 protected:
  void make_tables(size_t rows, size_t b_rows) {
    const std::set<size_t> deleted = {1, rows / 6, rows - 1};
    make_table("t", kMainTable, main_rows(rows), deleted);
    make_table("b", kMainTable, main_rows(b_rows, 5000));
    live_ = without(main_rows(rows), deleted);
    joined_ = live_;
    const std::vector<std::string> b = main_rows(b_rows, 5000);
    joined_.insert(joined_.end(), b.begin(), b.end());
    for (const char* name : {"t.ISM", "t.ISD", "b.ISM", "b.ISD"}) kept_[name] = file(name);
  }

  // Back to the tables before the run: every other file goes.
  void restore() {
    for (const auto& [name, entry] : snapshot())
      if (!kept_.count(name)) wz_test::run_command("rm -rf '" + path(name) + "'");
    for (const auto& [name, content] : kept_) wz_test::write_file(path(name), content);
  }

  std::vector<std::string> args_of(const Variant& v) {
    std::vector<std::string> args = v.args;
    for (std::string& a : args)
      if (a == "T" || a == "B" || a == "NEW") a = path(a == "T" ? "t" : a == "B" ? "b" : "new");
    return args;
  }

  std::map<std::string, std::string> kept_;  // the two tables' files
  std::vector<std::string> live_, joined_;   // the rows of "t", and of a join
};

}  // namespace pellund_test
