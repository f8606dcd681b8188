// The driver's dispatch, run in-process: which steps it calls for each
// mode, in which order and with which arguments, and what it makes of
// their results (state write-back, new files put in place, verdicts, the
// re-run under --force, the exit status).  Every step of the checks,
// repairs and sorts, the re-create and its test, and the runtime's lock
// call are replaced in this program by fakes (the linker's --wrap, see
// CMakeLists.txt) that record their calls and act as each case says.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "programs/torvane/repair_session.h"
#include "programs/torvane/torvane.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/support/cli_in_process.h"
#include "tests/support/isam_layout.h"
#include "tests/support/pack_encoder.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"

namespace {

// What the fakes do and what they saw.
struct Fakes {
  std::vector<std::string> calls;
  // A step's result (0 when not named) and what it does before returning.
  std::map<std::string, int> result;
  std::map<std::string, std::function<void(torvane_job*, isam_info*)>> effect;
  // Answers of test_if_almost_full, one per call (then the real one's).
  std::vector<int> almost_full;
  // Lock calls on the file whose name ends so fail with EAGAIN, once
  // locks_to_pass of them went through.
  std::string fail_locks_of;
  int locks_to_pass = 0;
  std::vector<std::string> data_locks;  // "type flags" of the data file's lock calls
  // At each put_new_file: "locked" when this process held locks on
  // both of the table's files.
  std::vector<std::string> locks_at_swap;
};
Fakes fakes;

int step(const std::string& name, const std::string& call, torvane_job* job, isam_info* info) {
  fakes.calls.push_back(call);
  if (auto e = fakes.effect.find(name); e != fakes.effect.end()) e->second(job, info);
  auto r = fakes.result.find(name);
  return r == fakes.result.end() ? 0 : r->second;
}

std::string file_of(int fd) {
  char path[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string keys_in_use(isam_info* info) {
  return " keys=" + std::to_string(info->share->state.keys_in_use);
}

}  // namespace

// The wrapped symbols (mangled names) and their real versions.
#define FAKE(ret, mangled, params) \
  ret fake_##mangled params asm("__wrap_" #mangled); \
  ret fake_##mangled params

FAKE(int, _Z8chk_sizeP11torvane_jobP9isam_info, (torvane_job* job, isam_info* info)) {
  return step("chk_size", "chk_size" + keys_in_use(info), job, info);
}
FAKE(int, _Z7chk_delP11torvane_jobP13torvane_checkP9isam_infoj,
     (torvane_job* job, torvane_check*, isam_info* info, uint32_t flags)) {
  return step("chk_del", "chk_del " + std::to_string(flags), job, info);
}
FAKE(int, _Z7chk_keyP11torvane_jobP13torvane_checkP9isam_info,
     (torvane_job* job, torvane_check*, isam_info* info)) {
  return step("chk_key", "chk_key", job, info);
}
FAKE(int, _Z13chk_data_linkP11torvane_jobP13torvane_checkP9isam_infoP8io_cachei,
     (torvane_job* job, torvane_check*, isam_info* info, io_cache*, int extend)) {
  return step("chk_data_link", "chk_data_link " + std::to_string(extend), job, info);
}
FAKE(int, _Z11rep_by_sortP14repair_session, (repair_session* s)) {
  return step("rep_by_sort", "rep_by_sort " + std::string(s->name) + keys_in_use(s->info), s->job,
              s->info);
}
FAKE(int, _Z3repP14repair_session, (repair_session* s)) {
  return step("rep", "rep " + std::string(s->name) + keys_in_use(s->info), s->job, s->info);
}
FAKE(int, _Z12sort_recordsP14repair_sessionji, (repair_session* s, uint32_t key, int show)) {
  return step("sort_records",
              "sort_records " + std::string(s->name) + " " + std::to_string(key) + " " +
                  std::to_string(show),
              s->job, s->info);
}
FAKE(int, _Z10sort_indexP14repair_session, (repair_session* s)) {
  return step("sort_index", "sort_index " + std::string(s->name), s->job, s->info);
}
FAKE(int, _Z17recreate_databaseP11torvane_jobPP9isam_infoPKc,
     (torvane_job* job, isam_info** info, const char* name)) {
  // As the step promises: a failure leaves the old handle as it was.
  return step("recreate_database", "recreate_database " + std::string(name), job, *info);
}
int real_test_if_almost_full(isam_info* info) asm("__real__Z19test_if_almost_fullP9isam_info");
FAKE(int, _Z19test_if_almost_fullP9isam_info, (isam_info* info)) {
  if (fakes.almost_full.empty()) return real_test_if_almost_full(info);
  int answer = fakes.almost_full.front();
  fakes.almost_full.erase(fakes.almost_full.begin());
  return answer;
}
FAKE(int, _Z17update_state_infoP11torvane_jobP9isam_infoj,
     (torvane_job* job, isam_info* info, uint32_t what)) {
  return step("update_state_info", "update_state_info " + std::to_string(what), job, info);
}
// A part of the table in a call's record: the extensions of its file and
// of the new file that replaces it.
std::string exts(table_part part) {
  return part == table_part::kData ? " .ISD .TMD" : " .ISM .TMM";
}

FAKE(int, _Z12put_new_fileP11torvane_job10table_partPb,
     (torvane_job* job, table_part part, bool* moved)) {
  const std::string name = job->index.file.work;
  const std::string stem = name.substr(0, name.rfind('.'));
  bool locked = true;
  for (const char* ext : {".ISM", ".ISD"}) {
    struct stat st;
    locked = locked && stat((stem + ext).c_str(), &st) == 0 &&
             !wz_test::held_locks(st.st_ino).empty();
  }
  fakes.locks_at_swap.push_back(locked ? "locked" : "unlocked");
  const int result = step("put_new_file", "put_new_file " + name + exts(part), job, nullptr);
  *moved = result == 0;
  return result;
}

FAKE(int, _Z14ready_new_fileP11torvane_job10table_part, (torvane_job* job, table_part part)) {
  return step("ready_new_file", "ready_new_file " + std::string(job->index.file.work) + exts(part),
              job, nullptr);
}
// The copy of the index a repair works on is only noted: the steps here
// are fakes that write nothing.
FAKE(int, _Z12detach_indexP11torvane_jobP9isam_info, (torvane_job* job, isam_info* info)) {
  return step("detach_index", "detach_index " + std::string(job->index.file.work), job, info);
}
FAKE(void, _Z14reattach_indexP11torvane_jobP9isam_info, (torvane_job* job, isam_info* info)) {
  step("reattach_index", "reattach_index " + std::string(job->index.file.work), job, info);
}

int real_wz_lock(int fd, int type, wz_off_t start, wz_off_t length, wz_flags flags)
    asm("__real__Z7wz_lockiilli");
FAKE(int, _Z7wz_lockiilli, (int fd, int type, wz_off_t start, wz_off_t length, wz_flags flags)) {
  const std::string file = file_of(fd);
  if (ends_with(file, ".ISD"))
    fakes.data_locks.push_back(std::to_string(type) + " " + std::to_string(flags));
  if (!fakes.fail_locks_of.empty() && ends_with(file, fakes.fail_locks_of) && type != WZ_F_UNLCK &&
      fakes.locks_to_pass-- <= 0) {
    wz_errno = EAGAIN;
    return -1;
  }
  return real_wz_lock(fd, type, start, length, flags);
}

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables are made in this process, as a program would; each run
    // ends the runtime.
    ASSERT_EQ(wz_init(), 0);
    fakes = Fakes{};
    table_ = dir_.file("t");
    ASSERT_EQ(wz_test::create_table(table_, kTable), 0);
  }

  // Runs torvane on the options and the tables (default: the one table).
  wz_test::ProgramResult run(const std::vector<std::string>& options,
                             std::vector<std::string> tables = {}) {
    std::vector<std::string> args{"torvane"};
    args.insert(args.end(), options.begin(), options.end());
    if (tables.empty()) tables.push_back(table_);
    args.insert(args.end(), tables.begin(), tables.end());
    return wz_test::run_in_process(torvane_main, args);
  }

  // A text with <T> for the table's name and <I> for its index file's.
  std::string fill(std::string text) const {
    for (const auto& [mark, name] : {std::pair{"<T>", table_}, std::pair{"<I>", table_ + ".ISM"}})
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, name);
    return text;
  }
  std::vector<std::string> fill(const std::vector<std::string>& texts) const {
    std::vector<std::string> filled;
    for (const std::string& text : texts) filled.push_back(fill(text));
    return filled;
  }

  static constexpr const char* kTable = "fields n4 n10; key unique 4@f0; key 1@f1";
  wz_test::TempDir dir_;
  std::string table_;
};

const std::vector<std::string> kCheck = {"chk_size keys=2", "chk_del 0", "chk_key",
                                         "chk_data_link 0"};

TEST_F(DispatchTest, ModesCallTheirSteps) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> calls;
  };
  const std::string verbose = std::to_string(TEST_VERBOSE);
  const std::string analyze = std::to_string(TEST_ANALYZE);
  const Case cases[] = {
      {{}, kCheck},
      {{"-e"}, {"chk_size keys=2", "chk_del 8", "chk_key", "chk_data_link 8"}},
      {{"-v"}, {"chk_size keys=2", "chk_del " + verbose, "chk_key", "chk_data_link 0"}},
      {{"-a"}, {"chk_size keys=2", "chk_del " + analyze, "chk_key", "chk_data_link 0"}},
      {{"-q"}, {"chk_size keys=2", "chk_del 0", "chk_key"}},
      {{"-k", "1"}, {"chk_size keys=1", "chk_del 0", "chk_key", "chk_data_link 0"}},
      // A repair that writes a new data file works on a copy of the index.
      {{"-r"}, {"detach_index <I>", "rep_by_sort <I> keys=2"}},
      {{"-r", "-k", "1"}, {"detach_index <I>", "rep_by_sort <I> keys=1"}},
      // No key left in use: the repair by re-inserting, unless quick.
      {{"-r", "-k", "0"}, {"detach_index <I>", "rep <I> keys=0"}},
      {{"-rq", "-k", "0"}, {"chk_del " + std::to_string(TEST_REPAIR), "rep_by_sort <I> keys=0"}},
      // The quick repair's chain check never prints the chains.
      {{"-rqv"}, {"chk_del " + std::to_string(TEST_REPAIR), "rep_by_sort <I> keys=2"}},
      {{"-o"}, {"detach_index <I>", "rep <I> keys=2"}},
      {{"-r", "-o"}, {"detach_index <I>", "rep <I> keys=2"}},
      {{"-o", "-r"}, {"detach_index <I>", "rep_by_sort <I> keys=2"}},
      {{"-R", "2"}, {"sort_records <I> 1 1"}},
      {{"-R", "0"}, {"sort_records <I> 0 1"}},
      {{"-R", "16"}, {"sort_records <I> 15 1"}},
      {{"-R", "99"}, {"sort_records <I> 15 1"}},
      {{"-o", "-R", "1"}, {"detach_index <I>", "rep <I> keys=2", "sort_records <I> 0 0"}},
      {{"-S"}, {"sort_index <I>"}},
      {{"-r", "-R", "1", "-S"},
       {"detach_index <I>", "rep_by_sort <I> keys=2", "sort_records <I> 0 1", "sort_index <I>"}},
      // Describing calls no step, whatever else is asked.
      {{"-d", "-r"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    fakes = Fakes{};
    wz_test::ProgramResult r = run(c.options);
    EXPECT_EQ(fakes.calls, fill(c.calls));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DispatchTest, FailedStepsEndTheModeAndCountOnce) {
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, int> result;
    std::vector<std::string> calls;
    int status;
  };
  const Case cases[] = {
      // Every check runs; a count of errors is one failure, not 256.
      {{}, {{"chk_size", 1}}, kCheck, 1},
      {{}, {{"chk_data_link", 256}}, kCheck, 1},
      {{}, {{"chk_key", -1}}, kCheck, 255},
      // A failed repair sorts nothing; a bad chain stops a quick repair.
      {{"-r", "-R", "1", "-S"},
       {{"rep_by_sort", 7}},
       {"detach_index <I>", "rep_by_sort <I> keys=2", "reattach_index <I>"},
       1},
      {{"-R", "1", "-S"}, {{"sort_records", -1}}, {"sort_records <I> 0 1"}, 255},
      {{"-rq"}, {{"chk_del", 1}}, {"chk_del " + std::to_string(TEST_REPAIR)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + testing::PrintToString(c.result));
    fakes = Fakes{};
    fakes.result = c.result;
    wz_test::ProgramResult r = run(c.options);
    EXPECT_EQ(fakes.calls, fill(c.calls));
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(DispatchTest, QuickRepairStopsWhenTheDeleteChainIsBad) {
  fakes.result["chk_del"] = 1;
  wz_test::ProgramResult r = run({"-rq"});
  EXPECT_EQ(r.err, fill("torvane: error: Quick-recover aborted; Run recovery without switch 'q'\n"
                        "ISAM-table '<T>' is not fixed because of errors\n"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DispatchTest, ChangedStateIsWrittenBackAndNewFilesPutInPlace) {
  struct Case {
    std::vector<std::string> options;
    std::string changer;  // the step that changes the state and writes new files
    uint32_t new_files;   // the out_flag bits it sets
    int result;           // its result
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{"-r"}, "rep_by_sort", NEW_DATA_FILE, 0,
       {"detach_index <I>", "rep_by_sort <I> keys=2", "update_state_info 3",
        "put_new_file <I> .ISD .TMD"}},
      {{"-o", "-R", "1"}, "sort_records", NEW_DATA_FILE, 0,
       {"detach_index <I>", "rep <I> keys=2", "sort_records <I> 0 0", "update_state_info 7",
        "put_new_file <I> .ISD .TMD"}},
      {{"-S"}, "sort_index", NEW_INDEX_FILE, 0,
       {"sort_index <I>", "update_state_info 0", "put_new_file <I> .ISM .TMM"}},
      // Both new files are readied before either goes in place.
      {{"-r", "-S"}, "sort_index", NEW_DATA_FILE | NEW_INDEX_FILE, 0,
       {"detach_index <I>", "rep_by_sort <I> keys=2", "sort_index <I>", "update_state_info 3",
        "ready_new_file <I> .ISM .TMM", "put_new_file <I> .ISD .TMD",
        "put_new_file <I> .ISM .TMM"}},
      // A failed sort keeps its new files where they are, and writes the
      // state it changed back.
      {{"-S"}, "sort_index", NEW_INDEX_FILE, 1, {"sort_index <I>", "update_state_info 0"}},
      // A failed repair gives up its copy of the index, and the table's
      // state is as it was: nothing is written.
      {{"-r"}, "rep_by_sort", NEW_DATA_FILE, 1,
       {"detach_index <I>", "rep_by_sort <I> keys=2", "reattach_index <I>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    fakes = Fakes{};
    fakes.result[c.changer] = c.result;
    fakes.effect[c.changer] = [bits = c.new_files](torvane_job* job, isam_info* info) {
      job->out_flag |= bits;
      info->update |= ISAM_UPD_CHANGED_SOMETIME | ISAM_UPD_WRITTEN;
    };
    run(c.options);
    EXPECT_EQ(fakes.calls, fill(c.calls));
    // Files are swapped while the table is locked.
    const auto swaps = std::count_if(c.calls.begin(), c.calls.end(), [](const std::string& call) {
      return call.rfind("put_new_file", 0) == 0;
    });
    EXPECT_EQ(fakes.locks_at_swap, std::vector<std::string>(swaps, "locked"));
  }
}

TEST_F(DispatchTest, RepairsNewDataFileGoesInPlaceBeforeTheRowsAreSorted) {
  // As a repair does: the handle goes on with the new file.
  const std::string new_file = table_ + ".TMD";
  fakes.effect["rep_by_sort"] = [new_file](torvane_job* job, isam_info* info) {
    info->data_fd = wz_create(new_file.c_str(), 0, O_RDWR, WZ_REPORT);
    job->out_flag |= NEW_DATA_FILE;
  };
  wz_test::ProgramResult r = run({"-r", "-R", "1"});
  EXPECT_EQ(fakes.calls, fill(std::vector<std::string>{"detach_index <I>", "rep_by_sort <I> keys=2",
                                                       "put_new_file <I> .ISD .TMD",
                                                       "sort_records <I> 0 1"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(DispatchTest, VerdictFollowsWhatWasPrinted) {
  struct Case {
    std::vector<std::string> options;
    std::function<void(torvane_job*, isam_info*)> check;  // what chk_size prints
    int result;                             // and returns
    std::string err;
    int status;
  };
  auto warn = [](torvane_job* job, isam_info*) { print_warning(job, "something to mend"); };
  auto fail = [](torvane_job* job, isam_info*) { print_error(job, "damage"); };
  const std::string corrupted =
      "ISAM-table '<T>' is corrupted\nFix it using switch \"-r\" or \"-o\"\n";
  const Case cases[] = {
      {{}, warn, 0,
       "torvane: warning: something to mend\nISAM-table '<T>' is useable but should be fixed\n", 0},
      {{}, fail, 1, "torvane: error: damage\n" + corrupted, 1},
      // A lock failure of a step is no damage.
      {{},
       [](torvane_job* job, isam_info*) {
         lock_file(job, -1, 0, ISAM_LOCK_READ, "datafile of", "x");
       },
       1,
       "torvane: error:  9 when locking datafile of 'x'\n", 1},
      // Silent: the table is named once, before its first message.
      {{"-s"},
       [](torvane_job* job, isam_info*) {
         print_warning(job, "one");
         print_error(job, "two");
       },
       1,
       "torvane: ISAM file <T>\ntorvane: warning: one\ntorvane: error: two\n" + corrupted, 1},
      // Under --force: no verdict, and a safe repair of the same table.
      {{"-f"}, warn, 0, "torvane: warning: something to mend\n", 0},
      {{"-f"}, fail, 1, "torvane: error: damage\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + c.err);
    fakes = Fakes{};
    fakes.effect["chk_size"] = c.check;
    fakes.result["chk_size"] = c.result;
    wz_test::ProgramResult r = run(c.options);
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(r.status, c.status);
    // chk_del gets the mode bits as they stand.
    std::vector<std::string> calls = kCheck;
    if (c.options == std::vector<std::string>{"-s"}) calls[1] = "chk_del " + std::to_string(TEST_SILENT);
    if (c.options == std::vector<std::string>{"-f"}) {
      calls[1] = "chk_del " + std::to_string(TEST_FORCE);
      calls.insert(calls.end(), {"detach_index <I>", "rep <I> keys=2"});
    }
    EXPECT_EQ(fakes.calls, fill(calls));
  }
}

TEST_F(DispatchTest, TablesThatCannotBeLockedAreNotHandled) {
  struct Case {
    std::vector<std::string> options;
    std::string file;  // whose locks fail
    int pass;          // lock calls on it that succeed first
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      // The index file: after the open's header lock.
      {{}, ".ISM", 1, "", "torvane: error: Can't lock indexfile of '<T>', error: 11\n"},
      {{"-r"}, ".ISM", 1, "", "torvane: error: Can't lock indexfile of '<T>', error: 11\n"},
      {{}, ".ISD", 0, "", "torvane: error:  11 when locking datafile of '<T>'\n"},
      {{"-r"}, ".ISD", 0, "",
       "torvane: error:  11 when locking datafile of '<T>'\n"
       "ISAM-table '<T>' is not fixed because of errors\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + c.file);
    fakes = Fakes{};
    fakes.fail_locks_of = c.file;
    fakes.locks_to_pass = c.pass;
    wz_test::ProgramResult r = run(c.options);
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fakes.calls, std::vector<std::string>{});
  }
}

TEST_F(DispatchTest, DataFileIsLockedLikeTheIndex) {
  const std::string flags = std::to_string(WZ_WAIT_IF_FULL | WZ_NO_WAIT);
  const std::string wait = std::to_string(WZ_WAIT_IF_FULL);
  const std::string read = std::to_string(WZ_F_RDLCK), write = std::to_string(WZ_F_WRLCK),
                    unlock = std::to_string(WZ_F_UNLCK);
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {read + " " + flags, unlock + " " + flags}},
      {{"-r"}, {write + " " + flags, unlock + " " + flags}},
      // --analyze writes the table's statistics.
      {{"-a"}, {write + " " + flags, unlock + " " + flags}},
      {{"-w"}, {read + " " + wait, unlock + " " + wait}},
      {{"-d"}, {}},
  };
  for (const auto& [options, locks] : cases) {
    SCOPED_TRACE(testing::PrintToString(options));
    fakes = Fakes{};
    run(options);
    EXPECT_EQ(fakes.data_locks, locks);
  }
}

TEST_F(DispatchTest, OldIndexIsRecreatedForThisTableOnly) {
  const std::string u = dir_.file("u");
  ASSERT_EQ(wz_test::create_table(u, kTable), 0);
  fakes.almost_full = {1, 0};
  wz_test::ProgramResult r = run({"-a"}, {table_, u});
  std::vector<std::string> calls = fill(std::vector<std::string>{
      "recreate_database <T>", "chk_del " + std::to_string(TEST_ANALYZE | TEST_REPAIR),
      "rep_by_sort <I> keys=2"});
  // The next table is only analyzed.
  calls.insert(calls.end(), {"chk_size keys=2", "chk_del " + std::to_string(TEST_ANALYZE),
                             "chk_key", "chk_data_link 0"});
  EXPECT_EQ(fakes.calls, calls);
  EXPECT_EQ(r.out, fill("- '<T>' has old table-format. Recreating index\n\n---------\n\n") +
                       "Checking ISAM file: " + u +
                       "\nData records:       0   Deleted blocks:       0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DispatchTest, RecreateOnlyWhereTheModeAsksForIt) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> calls;
    std::string out;
  };
  const Case cases[] = {
      // A repair asked for keeps its own kind.
      {{"-o"}, {"recreate_database <T>", "detach_index <I>", "rep <I> keys=2"}, ""},
      {{"-rq"}, {"recreate_database <T>", "chk_del " + std::to_string(TEST_REPAIR),
                 "rep_by_sort <I> keys=2"}, ""},
      // A sort gets a quick repair first; silent, without saying so.
      {{"-S", "-s"}, {"recreate_database <T>",
                      "chk_del " + std::to_string(TEST_SORT_INDEX | TEST_SILENT | TEST_REPAIR),
                      "rep_by_sort <I> keys=2", "sort_index <I>"}, ""},
      // Checking and describing never re-create.
      {{}, kCheck, "Checking ISAM file: <T>\nData records:       0   Deleted blocks:       0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    fakes = Fakes{};
    fakes.almost_full = {1};
    wz_test::ProgramResult r = run(c.options);
    EXPECT_EQ(fakes.calls, fill(c.calls));
    EXPECT_EQ(r.out, fill(c.out));
  }
}

TEST_F(DispatchTest, FailedRecreateEndsTheTable) {
  fakes.almost_full = {1};
  fakes.result["recreate_database"] = 1;
  wz_test::ProgramResult r = run({"-r"});
  EXPECT_EQ(fakes.calls, fill(std::vector<std::string>{"recreate_database <T>"}));
  EXPECT_EQ(r.err, fill("ISAM-table '<T>' is not fixed because of errors\n"));
  EXPECT_EQ(r.status, 255);
}

TEST_F(DispatchTest, HeadersThatAskForANewIndex) {
  namespace layout = wz_test::isam_layout;
  const std::string index = wz_test::read_file(table_ + ".ISM");
  auto patched = [&index](size_t offset, unsigned width, uint64_t value) {
    std::string image = index;
    wz_test::put_le(&image, offset, width, value);
    return image;
  };
  struct Case {
    std::string name;
    std::string index;
    std::vector<std::string> options;
    bool recreate;
  };
  const Case cases[] = {
      {"sound", index, {"-r"}, false},
      {"version 1", patched(layout::kVersion, 1, 1), {"-r"}, true},
      {"version 3", patched(layout::kVersion, 1, 3), {"-S"}, true},
      {"version 3, checked only", patched(layout::kVersion, 1, 3), {}, false},
      {"short state", patched(layout::kStateLength, 2, 196), {"-R", "1"}, true},
      {"no key in use", patched(layout::kStateKeysInUse, 4, 0), {"-a"}, true},
      {"no key in use, none asked for", patched(layout::kStateKeysInUse, 4, 0), {"-r", "-k", "0"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes = Fakes{};
    wz_test::write_file(table_ + ".ISM", c.index);
    run(c.options);
    ASSERT_FALSE(fakes.calls.empty());
    EXPECT_EQ(fakes.calls[0] == fill("recreate_database <T>"), c.recreate) << fakes.calls[0];
  }
}

TEST_F(DispatchTest, NearlyFullTablesGetANewIndex) {
  // Rows of 14 bytes with 2-byte data pointers: 65536 rows' room, and
  // "nearly full" beyond 90% of it.
  const std::string t = dir_.file("full");
  ASSERT_EQ(wz_test::create_table(t, "fields n4 n10; key unique 4@f0; rows 1000"), 0);
  const uint64_t room = 65536 * 14;
  for (const auto& [length, recreate] :
       {std::pair{room * 9 / 10, false}, std::pair{room * 9 / 10 + 1, true}}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(truncate((t + ".ISD").c_str(), static_cast<off_t>(length)), 0);
    fakes = Fakes{};
    run({"-S"}, {t});
    EXPECT_EQ(fakes.calls[0] == "recreate_database " + t, recreate) << fakes.calls[0];
  }
}

TEST_F(DispatchTest, CompressedTablesGetANewIndexToBeUnpackedOrWhenFull) {
  const wz_test::PackedTable table{{{4, 0, 0, 0, 0, 0}}};
  const wz_test::PackedImage image = wz_test::encode_packed(table, {"abcd", "abce", "abcf"});
  const std::string t = dir_.file("packed");
  ASSERT_EQ(wz_test::create_table(t, "fields n4; key unique 1@f0; index-only; options 4; "
                                     "data-length " + std::to_string(image.data_length())),
            0);
  ASSERT_EQ(image.pointer_bytes, 2u);
  wz_test::write_file(t + ".ISD", image.file());
  struct Case {
    std::vector<std::string> options;
    uint64_t data_length;  // 0: as written
    bool recreate;
  };
  // The data file addresses 65536 bytes, all of which it may use.
  const Case cases[] = {
      {{"-S"}, 0, false},
      {{"-u"}, 0, true},
      {{"-S"}, 65536, false},
      {{"-S"}, 65537, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + std::to_string(c.data_length));
    if (c.data_length) {
      ASSERT_EQ(truncate((t + ".ISD").c_str(), static_cast<off_t>(c.data_length)), 0);
    }
    fakes = Fakes{};
    run(c.options, {t});
    ASSERT_FALSE(fakes.calls.empty());
    EXPECT_EQ(fakes.calls[0] == "recreate_database " + t, c.recreate) << fakes.calls[0];
  }
}

}  // namespace
