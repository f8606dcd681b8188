// Other processes using a table while the checker and the compressor work
// on it.
//
// A writer (a forked child, writing, updating and deleting through the
// engine without a lock of its own, and acknowledging every change on a
// pipe) runs throughout a series of checks with and without -w: afterwards
// the table holds exactly the acknowledged changes (a model in a std::map;
// for fixed rows also the Python reader of the data file), its indexes
// hold exactly its rows, and every check either passed or, without -w,
// found the table locked.
//
// A holder (a forked child with the table open) changes it after a repair
// or sort replaced its files, or while it waits for the lock of one that
// is about to: the change fails with ISAM_E_FILES_REPLACED and writes
// nothing into the old files, the holder closes, and the new table holds
// exactly the old rows; opened again it takes the holder's change.  To
// make the holder wait for the checker's lock, the test holds the data
// file's lock, which torvane -w waits for once it has locked the index;
// /proc/locks says when each process has got to its lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_keycache.h"
#include "tests/support/program_run.h"
#include "tests/support/table_builder.h"
#include "tests/support/test_support.h"
#include "tests/torvane/repair_fixture.h"

namespace {

using torvane_test::RepairTest;

uchar* bytes(std::string& s) { return reinterpret_cast<uchar*>(s.data()); }

bool write_all(int fd, const void* data, size_t length) {
  return write(fd, data, length) == static_cast<ssize_t>(length);
}
bool read_all(int fd, void* data, size_t length) {
  auto* at = static_cast<char*>(data);
  while (length) {
    ssize_t got = read(fd, at, length);
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// The live rows as the engine reads them in file order, sorted.
std::vector<std::string> engine_rows(const std::string& table) {
  std::vector<std::string> rows;
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_ONLY, 0);
  EXPECT_NE(info, nullptr) << wz_errno;
  if (!info) return rows;
  std::string record(info->share->base.record_length, '\0');
  for (int got; (got = nisam_rrnd(info, bytes(record), ISAM_NO_POS)) != -1;)
    if (got == 0) rows.push_back(record);
  EXPECT_EQ(wz_errno, ISAM_E_END_OF_FILE);
  EXPECT_EQ(nisam_close(info), 0);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// One POSIX lock (or waiting request) on a file, by /proc/locks.
struct FileLock {
  long pid;
  std::string type;  // "READ" or "WRITE"
  bool waiting;
};

std::vector<FileLock> locks_on(const std::string& path) {
  std::vector<FileLock> found;
  struct stat st;
  if (stat(path.c_str(), &st)) return found;
  const std::string suffix = ":" + std::to_string(st.st_ino);
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, type, device;
    long pid = 0;
    fields >> number >> kind;
    const bool waiting = kind == "->";
    if (waiting) fields >> kind;
    fields >> advisory >> type >> pid >> device;
    if (kind != "POSIX" || device.size() < suffix.size() ||
        device.compare(device.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    found.push_back({pid, type, waiting});
  }
  return found;
}

// Waits until the locks on `path` are as wanted: /proc/locks changes only
// when a process takes, asks for or gives back a lock, so this waits for
// those steps, never for a length of time.  False after a minute.
bool await_locks(const std::string& path,
                 const std::function<bool(const std::vector<FileLock>&)>& wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!wanted(locks_on(path))) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The writer.

// A row of the writer's tables: key n (8 bytes, the unique index) and a
// payload that tells the version; fixed rows of 32 bytes, or dynamic rows
// whose text field ends in a number of spaces of its own.
std::string writer_row(uint32_t record_length, uint32_t key, uint32_t version) {
  char head[16];
  snprintf(head, sizeof head, "k%07u", key);
  std::string row(head, 8);
  std::string payload = "v" + std::to_string(version) + ":";
  payload += std::string((key * 7 + version) % 20, static_cast<char>('a' + key % 26));
  payload.resize(record_length - 8, ' ');
  return row + payload;
}

// What the writer reports after each change.
struct Ack {
  char op;  // 'w' write, 'u' update, 'd' delete
  uint32_t key;
  uint32_t version;
  int32_t error;  // 0, or the error number of a change that failed
};

// The forked writer: writes key 0, 1, ... until told to stop; after each
// third write it updates the row written before, after each fifth it
// deletes the row three before.  Each change without a lock of its own.
[[noreturn]] void run_writer(const std::string& table, int stop_fd, int ack_fd) {
  isam_info* info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
  if (!info) _exit(2);
  const uint32_t length = info->share->base.record_length;
  std::string found(length, '\0');
  auto acknowledge = [&](char op, uint32_t key, uint32_t version, int result) {
    Ack ack{op, key, version, result ? wz_errno : 0};
    if (!write_all(ack_fd, &ack, sizeof ack)) _exit(3);
  };
  auto read_key = [&](uint32_t key) {
    std::string row = writer_row(length, key, 0);
    return nisam_rkey(info, bytes(found), 0, bytes(row), 8, ISAM_RKEY_EQUAL);
  };
  for (uint32_t key = 0;; key++) {
    struct pollfd stop{stop_fd, POLLIN, 0};
    if (poll(&stop, 1, 0) != 0) break;
    std::string row = writer_row(length, key, 0);
    acknowledge('w', key, 0, nisam_write(info, bytes(row)));
    if (key % 3 == 2) {
      std::string changed = writer_row(length, key - 1, 1);
      int result = read_key(key - 1);
      if (!result) result = nisam_update(info, bytes(found), bytes(changed));
      acknowledge('u', key - 1, 1, result);
    }
    if (key % 5 == 4) {
      int result = read_key(key - 3);
      if (!result) result = nisam_delete(info, bytes(found));
      acknowledge('d', key - 3, 0, result);
    }
  }
  _exit(nisam_close(info) ? 4 : 0);
}

class WriterTest : public RepairTest,
                   public ::testing::WithParamInterface<const char*> {};

TEST_P(WriterTest, ChecksBesideAWriterLoseNothingAndFindNothingWrong) {
  ASSERT_EQ(wz_test::create_table(table(), GetParam()), 0) << wz_errno;
  int stop[2], acks[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(acks), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(stop[1]);
    close(acks[0]);
    run_writer(table(), stop[0], acks[1]);
  }
  close(stop[0]);
  close(acks[1]);

  // The writer is at work before the first check starts: its first
  // acknowledgements are read here, the rest as they come (so that it
  // never waits for the pipe).
  std::vector<Ack> received(20);
  for (Ack& ack : received) ASSERT_TRUE(read_all(acks[0], &ack, sizeof ack));
  std::atomic<size_t> count{received.size()};
  std::thread reader([&] {
    Ack ack;
    while (read_all(acks[0], &ack, sizeof ack)) {
      received.push_back(ack);
      count = received.size();
    }
  });
  const size_t before_checks = count;

  const std::string locked =
      "torvane: error: '" + table() + "' is locked. Use -w to wait until unlocked\n";
  for (int round = 0; round < 3; round++) {
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"-w"}, {"-e"}, {"-e", "-w"}}) {
      const bool wait = std::find(options.begin(), options.end(), "-w") != options.end();
      wz_test::ProgramResult r = torvane(options);
      SCOPED_TRACE(testing::PrintToString(options));
      EXPECT_EQ(r.signal, 0);
      if (r.status == 0) {
        EXPECT_EQ(r.err, "") << r.out;
      } else {
        EXPECT_FALSE(wait) << "torvane -w did not wait: " << r.out << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, locked) << r.out;
      }
    }
  }
  EXPECT_GT(count, before_checks) << "the writer made no change while the checks ran";

  close(stop[1]);
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  reader.join();
  close(acks[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The model: every change the writer was told succeeded.
  isam_info* info = nisam_open(table().c_str(), ISAM_MODE_READ_ONLY, 0);
  ASSERT_NE(info, nullptr);
  const uint32_t length = info->share->base.record_length;
  const bool fixed = info->share->data_type == ISAM_DATA_FIXED;
  ASSERT_EQ(nisam_close(info), 0);
  std::map<uint32_t, std::string> model;
  for (const Ack& ack : received) {
    EXPECT_EQ(ack.error, 0) << ack.op << " of key " << ack.key << " failed";
    if (ack.error) continue;
    if (ack.op == 'd')
      model.erase(ack.key);
    else
      model[ack.key] = writer_row(length, ack.key, ack.version);
  }
  std::vector<std::string> expected;
  for (const auto& [key, row] : model) expected.push_back(row);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(engine_rows(table()), expected);
  if (fixed) {
    std::vector<std::string> hex;
    for (const std::string& row : expected) hex.push_back(wz_test::hex(row));
    std::sort(hex.begin(), hex.end());
    EXPECT_EQ(sorted(rows()), hex);
  }
  EXPECT_EQ(index_check(), "");
  EXPECT_TRUE(check_passes());
}

INSTANTIATE_TEST_SUITE_P(RowFormats, WriterTest,
                         ::testing::Values("fields n8 n24; key unique 2@0:8",
                                           "fields n8 e40; key unique 2@0:8; key 1@f1s"));

// ---------------------------------------------------------------------------
// The holder.

// A forked child with the table open, doing one step per command and
// answering each with its result (0 or an error number).
class Holder {
 public:
  explicit Holder(const std::string& table) {
    if (pipe(commands_) || pipe(answers_)) ADD_FAILURE() << "pipe";
    pid_ = fork();
    if (pid_ == 0) serve(table);
    close(commands_[0]);
    close(answers_[1]);
  }
  ~Holder() {
    close(commands_[1]);  // the end of the commands ends the child
    int status = -1;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(answers_[0]);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // 'o' open, 'w' or 'W' write the holder's first or second row, 'c'
  // close.
  void send(char command) {
    if (!write_all(commands_[1], &command, 1)) ADD_FAILURE() << "holder gone";
  }
  int answer() {
    int32_t result = -100;
    if (!read_all(answers_[0], &result, sizeof result)) ADD_FAILURE() << "no answer";
    return result;
  }
  int run(char command) {
    send(command);
    return answer();
  }
  pid_t pid() const { return pid_; }

  // The holder's first ('w') or second ('W') row in a table of
  // `length`-byte records.
  static std::string row(uint32_t length, char which) {
    std::string r = std::string("zzzzzzz") + which + "the holder's row";
    r.resize(length, ' ');
    return r;
  }

 private:
  [[noreturn]] void serve(const std::string& table) {
    // The parent's ends: the commands end when the parent closes its own.
    close(commands_[1]);
    close(answers_[0]);
    isam_info* info = nullptr;
    for (char command; read_all(commands_[0], &command, 1);) {
      int32_t result = 0;
      if (command == 'o') {
        info = nisam_open(table.c_str(), ISAM_MODE_READ_WRITE, 0);
        result = info ? 0 : wz_errno;
      } else if (command == 'w' || command == 'W') {
        std::string r = row(info->share->base.record_length, command);
        result = nisam_write(info, bytes(r)) ? wz_errno : 0;
      } else if (command == 'c') {
        result = nisam_close(info) ? wz_errno : 0;
        info = nullptr;
      }
      if (!write_all(answers_[1], &result, sizeof result)) _exit(2);
    }
    _exit(info ? 3 : 0);
  }

  int commands_[2] = {-1, -1};
  int answers_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A program that puts new files in place of the table's.
struct Replacer {
  const char* program;
  std::vector<std::string> args;  // the table's name goes last
  bool compresses;                // the new table has read-only data
};

const Replacer kReplacers[] = {
    {"torvane", {"-r"}, false},      {"torvane", {"-o"}, false},
    {"torvane", {"-S"}, false},      {"torvane", {"-R", "1"}, false},
    {"torvane", {"-r", "-q"}, false}, {"pellund", {}, true},
};

class ReplacedUnderAHolder : public RepairTest {
 protected:
  wz_test::ProgramResult replace(const Replacer& replacer, bool wait) {
    if (std::string(replacer.program) == "torvane") {
      std::vector<std::string> args = replacer.args;
      if (wait) args.push_back("-w");
      return torvane(args);
    }
    wz_test::ProgramRun run;
    run.program = wz_test::built_program("programs/pellund/pellund");
    run.argv0 = "pellund";
    run.args = replacer.args;
    run.args.push_back(table());
    run.env.push_back("HOME=" + dir_.path());
    return wz_test::run_program(run);
  }

  // A fresh table of dynamic rows with two indexes, some rows deleted.
  void fresh_table() {
    for (const char* name : {"t.ISM", "t.ISD", "old.ISM", "old.ISD"})
      unlink(dir_.file(name).c_str());
    make_table("fields n8 e40; key unique 2@0:8; key 1@f1s", 300, 7, 20, 30);
  }

  // The replacement, the holder's change refused and the new table checked.
  // waiting: the holder asks while the replacer holds the table's lock.
  void run_case(const Replacer& replacer, bool waiting) {
    fresh_table();
    const std::vector<std::string> before = engine_rows(table());
    ASSERT_FALSE(before.empty());
    const uint32_t length = static_cast<uint32_t>(before[0].size());
    ASSERT_EQ(link(index_file().c_str(), dir_.file("old.ISM").c_str()), 0);
    ASSERT_EQ(link(data_file().c_str(), dir_.file("old.ISD").c_str()), 0);
    const std::string old_index = wz_test::read_file(index_file());
    const std::string old_data = wz_test::read_file(data_file());

    Holder holder(table());
    ASSERT_EQ(holder.run('o'), 0);
    int change = -1;
    if (!waiting) {
      wz_test::ProgramResult r = replace(replacer, false);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      change = holder.run('w');
    } else {
      // torvane -w locks the index, then waits for the data file's lock,
      // which this process holds; the holder's change then waits for the
      // index's lock; then the data file is let go.
      const int data_lock = ::open(data_file().c_str(), O_RDWR);
      ASSERT_GE(data_lock, 0);
      struct flock whole{};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      ASSERT_EQ(fcntl(data_lock, F_SETLK, &whole), 0);
      wz_test::ProgramResult r;
      std::thread program([&] { r = replace(replacer, true); });
      const long self = getpid();
      EXPECT_TRUE(await_locks(data_file(), [&](const std::vector<FileLock>& locks) {
        return std::any_of(locks.begin(), locks.end(),
                           [&](const FileLock& l) { return l.waiting && l.pid != self; });
      })) << "torvane never waited for the data file";
      EXPECT_TRUE(await_locks(index_file(), [&](const std::vector<FileLock>& locks) {
        return std::any_of(locks.begin(), locks.end(), [&](const FileLock& l) {
          return !l.waiting && l.type == "WRITE" && l.pid != self && l.pid != holder.pid();
        });
      })) << "torvane does not hold the index";
      holder.send('w');
      EXPECT_TRUE(await_locks(index_file(), [&](const std::vector<FileLock>& locks) {
        return std::any_of(locks.begin(), locks.end(),
                           [&](const FileLock& l) { return l.waiting && l.pid == holder.pid(); });
      })) << "the holder's change did not wait for the lock";
      close(data_lock);
      program.join();
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      change = holder.answer();
    }
    EXPECT_EQ(holder.run('c'), 0);

    // A change after a replacement is refused, and nothing reached the old
    // files that are no longer the table's.  A program that kept both
    // files (writing into them) lets the change land in its table.
    bool replaced = false;
    for (auto [name, old, kept] : {std::tuple{index_file(), old_index, dir_.file("old.ISM")},
                                   std::tuple{data_file(), old_data, dir_.file("old.ISD")}}) {
      if (wz_test::lstat_of(name).st_ino != wz_test::lstat_of(kept).st_ino) {
        replaced = true;
        EXPECT_TRUE(wz_test::read_file(kept) == old) << kept << " was written";
      }
    }
    EXPECT_EQ(change, replaced ? ISAM_E_FILES_REPLACED : 0);
    std::vector<std::string> expected = before;
    if (change == 0) {
      expected.push_back(Holder::row(length, 'w'));
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(engine_rows(table()), expected);
    EXPECT_TRUE(check_passes());

    // Opened again, the holder changes the new table (a compressed one
    // refuses any change).
    ASSERT_EQ(holder.run('o'), 0);
    EXPECT_EQ(holder.run('W'), replacer.compresses ? ISAM_E_NOT_ALLOWED : 0);
    EXPECT_EQ(holder.run('c'), 0);
    std::vector<std::string> after = expected;
    if (!replacer.compresses) {
      after.push_back(Holder::row(length, 'W'));
      std::sort(after.begin(), after.end());
      EXPECT_EQ(index_check(), "");
    }
    EXPECT_EQ(engine_rows(table()), after);
    EXPECT_TRUE(check_passes());
  }
};

TEST_F(ReplacedUnderAHolder, TheHoldersNextChangeIsRefusedAndLandsNowhere) {
  for (const Replacer& replacer : kReplacers) {
    SCOPED_TRACE(std::string(replacer.program) + " " + testing::PrintToString(replacer.args));
    run_case(replacer, false);
  }
}

TEST_F(ReplacedUnderAHolder, AChangeWaitingForTheCheckersLockIsRefusedAfterIt) {
  for (const Replacer& replacer : kReplacers) {
    if (replacer.compresses) continue;  // pellund takes no data-file lock to hold it at
    SCOPED_TRACE(testing::PrintToString(replacer.args));
    run_case(replacer, true);
  }
}

}  // namespace
