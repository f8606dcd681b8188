// The operations log: entries written by the engine, read back by an
// independent parser (log_oracle.py) and by the entry decoder; starting and
// stopping; the log file's own safety; whole entries under concurrent
// writers and cut writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/log.h"
#include "engine/log_format.h"
#include "engine/nisam.h"
#include "engine/nisam_records.h"
#include "runtime/wz_byteorder.h"
#include "runtime/wz_file.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_sys.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/test_support.h"

namespace {

using engine_test::EngineTest;

// One entry as the Python parser printed it.
using Entry = std::map<std::string, std::string>;

std::string real_path(const std::string& path) {
  int status = -1;
  std::string out = wz_test::run_command(
      "python3 -c \"import os,sys; print(os.path.realpath(sys.argv[1]))\" '" + path + "'", &status);
  EXPECT_EQ(status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Log : public engine_test::LoggingEngineTest {
 protected:
  // Every entry of the log; the parser must find only whole entries.
  std::vector<Entry> entries(int expected_status = 0) {
    int status = -1;
    std::string out = wz_test::run_command(
        "python3 '" + wz_test::source_dir() + "/tests/engine/log_oracle.py' '" + log_file() + "'",
        &status);
    EXPECT_EQ(WEXITSTATUS(status), expected_status) << out;
    std::vector<Entry> result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      Entry entry;
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        size_t eq = word.find('=');
        entry[word.substr(0, eq)] = word.substr(eq + 1);
      }
      result.push_back(entry);
    }
    return result;
  }

  isam_info* open(const std::string& name) {
    isam_info* info = nisam_open(name.c_str(), ISAM_MODE_READ_WRITE, 0);
    EXPECT_NE(info, nullptr) << wz_errno;
    return info;
  }

  // The table "fields n4 b2" opened with logging on, and in `record` (10
  // bytes) a record of it whose blob is `blob`, registered on the handle.
  isam_info* open_logging(const std::string& blob, uchar* record) {
    create("fields n4 b2");
    isam_info* info = open(table());
    if (!info) return nullptr;
    EXPECT_EQ(nisam_log(1), 0);
    uint32_t ref = 0;
    EXPECT_EQ(nisam_blob_register(info, reinterpret_cast<const uchar*>(blob.data()),
                                  static_cast<uint32_t>(blob.size()), &ref),
              0);
    memset(record, 0, 10);
    record[0] = 'z';
    wz_store_le2(record + 4, static_cast<uint32_t>(blob.size()));
    wz_store_le4(record + 6, ref);
    return info;
  }
};

TEST_F(Log, StartTwiceKeepsOneLogAndRestartAppends) {
  int32_t files = wz_file_opened;
  EXPECT_EQ(nisam_log(0), 0);  // not on: nothing to stop
  ASSERT_EQ(nisam_log(1), 0);
  int fd = nisam_log_file;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(nisam_log(2), 0);
  EXPECT_EQ(nisam_log_file, fd);
  EXPECT_EQ(log_type, 2);
  EXPECT_EQ(wz_file_opened, files + 1);
  // ".log" was added to a name without an extension.
  struct stat status;
  ASSERT_EQ(stat(log_file().c_str(), &status), 0);

  create("fields n10");
  isam_info* info = open(table());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(nisam_close(info), 0);
  EXPECT_EQ(nisam_log(0), 0);
  EXPECT_EQ(nisam_log_file, -1);
  EXPECT_EQ(log_type, 0);
  EXPECT_EQ(wz_file_opened, files);
  ASSERT_EQ(entries().size(), 2u);

  // A log that exists is appended to, never truncated.
  ASSERT_EQ(nisam_log(1), 0);
  info = open(table());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(nisam_close(info), 0);
  std::vector<Entry> all = entries();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["command"], "0");
  EXPECT_EQ(all[1]["command"], "4");
  EXPECT_EQ(all[2]["command"], "0");
  EXPECT_EQ(all[3]["command"], "4");

  // A name that has an extension keeps it.
  EXPECT_EQ(nisam_log(0), 0);
  std::string other = dir_.file("ops.txt");
  nisam_log_filename = other.c_str();
  ASSERT_EQ(nisam_log(1), 0);
  EXPECT_EQ(stat(other.c_str(), &status), 0);
}

// Whatever spelling opened the table, its open entry names the index file
// by its real path, with the u16 name length at bytes 9 and 10.
TEST_F(Log, OpenEntryHoldsTheRealPath) {
  create("fields n10");
  ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(index_file().c_str(), dir_.file("sub/link.ISM").c_str()), 0);
  ASSERT_EQ(symlink(data_file().c_str(), dir_.file("sub/link.ISD").c_str()), 0);
  std::string expected = real_path(index_file());
  ASSERT_EQ(expected.substr(expected.size() - 4), ".ISM");

  char saved_dir[WZ_NAME_LEN];
  ASSERT_EQ(wz_getwd(saved_dir, sizeof saved_dir, 0), 0);
  ASSERT_EQ(wz_setwd(dir_.file("sub").c_str(), 0), 0);
  ASSERT_EQ(nisam_log(1), 0);
  std::vector<isam_info*> handles;
  for (const char* name : {"../t", "./../sub/../t", "link"}) handles.push_back(open(name));
  ASSERT_EQ(wz_setwd(saved_dir, 0), 0);
  for (isam_info* info : handles) {
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->share, handles[0]->share);
  }
  std::vector<int> data_fds;
  for (isam_info* info : handles) {
    data_fds.push_back(info->data_fd);
    EXPECT_EQ(nisam_close(info), 0);
  }

  std::vector<Entry> all = entries();
  ASSERT_EQ(all.size(), 6u);
  std::string log = wz_test::read_file(log_file());
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(all[i]["command"], "0");
    EXPECT_EQ(all[i]["result"], "0");
    EXPECT_EQ(all[i]["process"], std::to_string(getpid()));
    EXPECT_EQ(all[i]["file"], std::to_string(data_fds[i]));
    EXPECT_EQ(wz_test::unhex(all[i]["name"]), expected);
    size_t at = std::stoul(all[i]["at"]);
    EXPECT_EQ(engine_test::get_le(log, at + 9, 2), expected.size());
  }
}

// A write entry carries the record and then each blob's bytes; the result
// of the operation is carried as given.
TEST_F(Log, RecordEntriesCarryRowAndBlobs) {
  create("fields n4 b2");  // a 10-byte record: 4 bytes, 2 length bytes, the slot
  isam_info* info = open(table());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->share->base.record_length, 10u);
  std::string blob(300, '\0');
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<char>('a' + i % 26);
  uint32_t ref = 0;
  ASSERT_EQ(nisam_blob_register(info, reinterpret_cast<const uchar*>(blob.data()), 300, &ref), 0);
  uchar record[10] = {'r', 'o', 'w', '1'};
  wz_store_le2(record + 4, 300);
  wz_store_le4(record + 6, ref);

  ASSERT_EQ(nisam_log(1), 0);
  wz_errno = 4711;
  _nisam_log_record(ISAM_LOG_WRITE, info, record, 1234, 0);
  _nisam_log_record(ISAM_LOG_UPDATE, info, record, 0x1FFFF, ISAM_E_DUPLICATE_KEY);
  EXPECT_EQ(wz_errno, 4711);  // logging never changes the caller's error
  EXPECT_EQ(info->blobs[0].length, 300u);

  // A reference the handle no longer knows: the bytes cannot be logged,
  // and the entry must not pass for a successful write.
  nisam_blob_release(info);
  _nisam_log_record(ISAM_LOG_WRITE, info, record, 99, 0);
  // An empty blob adds nothing.
  wz_store_le2(record + 4, 0);
  wz_store_le4(record + 6, 0);
  _nisam_log_record(ISAM_LOG_WRITE, info, record, 5, 0);

  std::vector<Entry> all = entries();
  ASSERT_EQ(all.size(), 4u);
  std::string row = std::string(reinterpret_cast<const char*>(record), 4);
  struct Expect {
    const char* command;
    const char* pos;
    const char* length;
    const char* result;
    std::string blob;
  } expected[] = {
      {"1", "1234", "310", "0", blob},
      {"2", "131071", "310", "121", blob},
      {"1", "99", "310", "22", std::string(300, '\0')},
      {"1", "5", "10", "0", ""},
  };
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(testing::Message() << "entry " << i);
    EXPECT_EQ(all[i]["command"], expected[i].command);
    EXPECT_EQ(all[i]["pos"], expected[i].pos);
    EXPECT_EQ(all[i]["length"], expected[i].length);
    EXPECT_EQ(all[i]["result"], expected[i].result);
    std::string logged = wz_test::unhex(all[i]["row"]);
    ASSERT_EQ(logged.size(), std::stoul(expected[i].length));
    EXPECT_EQ(logged.substr(0, 4), row);
    EXPECT_EQ(engine_test::get_le(logged, 4, 2), expected[i].blob.size());
    EXPECT_EQ(logged.substr(10), expected[i].blob);
  }
  EXPECT_EQ(nisam_close(info), 0);
}

TEST_F(Log, CommandEntriesAndIds) {
  create("fields n10");
  isam_info* info = open(table());
  ASSERT_NE(info, nullptr);
  uchar code[4];
  wz_store_le4(code, 21);
  uchar pos[4];
  wz_store_le4(pos, 0xABCDEF);

  ASSERT_EQ(nisam_log(1), 0);
  _nisam_log_command(ISAM_LOG_EXTRA, info, code, 4, 1);
  ASSERT_EQ(nisam_log(2), 0);
  _nisam_log_command(ISAM_LOG_DELETE, info, pos, 4, -1);
  uint32_t other_id = 0;
  std::thread other([&] {
    ASSERT_EQ(wz_thread_init(), 0);
    other_id = wz_thread_id();
    _nisam_log_command(ISAM_LOG_EXTRA, info, code, 4, 0);
    wz_thread_end();
  });
  other.join();
  EXPECT_EQ(nisam_close(info), 0);

  std::vector<Entry> all = entries();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["command"], "5");
  EXPECT_EQ(all[0]["value"], "21");
  EXPECT_EQ(all[0]["result"], "1");
  EXPECT_EQ(all[0]["process"], std::to_string(getpid()));
  EXPECT_EQ(all[1]["command"], "3");
  EXPECT_EQ(all[1]["value"], std::to_string(0xABCDEF));
  EXPECT_EQ(all[1]["result"], "65535");  // the low 16 bits of -1
  EXPECT_EQ(all[1]["process"], "1");     // the main thread's id
  EXPECT_NE(other_id, 1u);
  EXPECT_EQ(all[2]["process"], std::to_string(other_id));
  EXPECT_EQ(all[3]["command"], "4");
  EXPECT_EQ(all[3]["process"], "1");
  EXPECT_EQ(all[3]["file"], all[0]["file"]);
}

// The log is a plain file of its own: a symbolic link (dangling or not), a
// directory or a pipe under its name is refused and logging stays off.
TEST_F(Log, OnlyAPlainFileIsALog) {
  std::string target = dir_.file("target");
  wz_test::write_file(target, "keep");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), log_file().c_str()), 0); }},
      {"dangling link",
       [&] { ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), log_file().c_str()), 0); }},
      {"directory", [&] { ASSERT_EQ(mkdir(log_file().c_str(), 0700), 0); }},
      {"pipe", [&] { ASSERT_EQ(mkfifo(log_file().c_str(), 0600), 0); }},
  };
  int32_t files = wz_file_opened;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(nisam_log(1), 1);
    EXPECT_EQ(nisam_log_file, -1);
    EXPECT_EQ(wz_file_opened, files);
    EXPECT_EQ(remove(log_file().c_str()), 0);
  }
  EXPECT_EQ(wz_test::read_file(target), "keep");
  struct stat status;
  EXPECT_NE(stat(dir_.file("nowhere").c_str(), &status), 0);
}

// Two processes appending at once: every entry arrives whole.
TEST_F(Log, ConcurrentWritersKeepEntriesWhole) {
  create("fields n4 b2");
  isam_info* info = open(table());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(nisam_log(1), 0);
  constexpr int kEntries = 300;
  std::string blob(700, 'x');
  auto write_entries = [&](char fill) {
    std::string data(700, fill);
    uint32_t ref = 0;
    if (nisam_blob_register(info, reinterpret_cast<const uchar*>(data.data()), 700, &ref)) return;
    uchar record[10] = {static_cast<uchar>(fill)};
    wz_store_le2(record + 4, 700);
    wz_store_le4(record + 6, ref);
    for (int i = 0; i < kEntries; i++) _nisam_log_record(ISAM_LOG_WRITE, info, record, i, 0);
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_entries('c');
    _exit(0);
  }
  write_entries('p');
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(nisam_close(info), 0);

  std::map<std::string, int> per_process;
  for (Entry& entry : entries()) {
    if (entry["command"] != "1") continue;
    std::string row = wz_test::unhex(entry["row"]);
    ASSERT_EQ(row.size(), 710u);
    char fill = row[0];
    EXPECT_EQ(row.substr(10), std::string(700, fill));
    EXPECT_EQ(entry["process"], std::to_string(fill == 'p' ? getpid() : child));
    per_process[entry["process"]]++;
  }
  EXPECT_EQ(per_process[std::to_string(getpid())], kEntries);
  EXPECT_EQ(per_process[std::to_string(child)], kEntries);
}

// A write the system cuts short (here: a file-size limit) is taken back,
// so the entries after it are not shifted.
TEST_F(Log, CutWriteLeavesWholeEntries) {
  create("fields n4 b2");
  isam_info* info = open(table());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(nisam_log(1), 0);
  uchar code[4];
  wz_store_le4(code, 3);
  _nisam_log_command(ISAM_LOG_EXTRA, info, code, 4, 0);
  off_t size = 13;  // one extra entry
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(size + 40);
    if (setrlimit(RLIMIT_FSIZE, &limit)) _exit(2);
    std::string data(300, 'b');
    uint32_t ref = 0;
    if (nisam_blob_register(info, reinterpret_cast<const uchar*>(data.data()), 300, &ref)) _exit(3);
    uchar record[10] = {'x'};
    wz_store_le2(record + 4, 300);
    wz_store_le4(record + 6, ref);
    _nisam_log_record(ISAM_LOG_WRITE, info, record, 0, 0);  // 327 bytes: cut at 40
    _nisam_log_command(ISAM_LOG_EXTRA, info, code, 4, 7);   // 13 bytes: fits
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(nisam_close(info), 0);
  std::vector<Entry> all = entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["command"], "5");
  EXPECT_EQ(all[1]["command"], "5");
  EXPECT_EQ(all[1]["result"], "7");
  EXPECT_EQ(all[1]["at"], "13");
  EXPECT_EQ(all[2]["command"], "4");
}

// The entry decoder reads what the writer wrote as the independent parser
// does, and refuses what no writer writes.
TEST_F(Log, DecoderAgreesWithTheParser) {
  const std::string blob(40, 'q');
  uchar record[10];
  isam_info* info = open_logging(blob, record);
  ASSERT_NE(info, nullptr);
  uchar value[4];
  wz_store_le4(value, 0xDEADBEEF);
  _nisam_log_record(ISAM_LOG_UPDATE, info, record, 777, 0);
  _nisam_log_command(ISAM_LOG_DELETE, info, value, 4, 0);
  _nisam_log_command(ISAM_LOG_LOCK, info, value, 4, 0);  // the engine writes none; readers do
  isam_info* again = open(table());                      // an open entry
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(nisam_close(again), 0);

  std::string log = wz_test::read_file(log_file());
  std::vector<Entry> all = entries();
  const auto* bytes = reinterpret_cast<const uchar*>(log.data());
  size_t at = 0;
  for (Entry& entry : all) {
    SCOPED_TRACE(entry["at"]);
    ASSERT_EQ(std::to_string(at), entry["at"]);
    isam_log_head head;
    ASSERT_EQ(isam_log_head_decode(bytes + at, &head), 0);
    EXPECT_EQ(std::to_string(head.command), entry["command"]);
    EXPECT_EQ(std::to_string(head.file_id), entry["file"]);
    EXPECT_EQ(std::to_string(head.process), entry["process"]);
    EXPECT_EQ(std::to_string(head.result), entry["result"]);
    at += ISAM_LOG_HEAD_LENGTH;
    isam_log_args args;
    isam_log_args_decode(head.command, bytes + at, &args);
    at += isam_log_args_length(head.command);
    if (entry.count("name")) {
      EXPECT_EQ(args.length * 2, entry["name"].size());
      at += args.length;
    } else if (entry.count("row")) {
      EXPECT_EQ(std::to_string(args.value), entry["pos"]);
      EXPECT_EQ(std::to_string(args.length), entry["length"]);
      EXPECT_TRUE(isam_log_row_is_whole(bytes + at, args.length, 10, info->share->blobs, 1));
      EXPECT_FALSE(isam_log_row_is_whole(bytes + at, args.length - 1, 10, info->share->blobs, 1));
      EXPECT_FALSE(isam_log_row_is_whole(bytes + at, 9, 10, info->share->blobs, 1));
      at += args.length;
    } else if (entry.count("value")) {
      EXPECT_EQ(std::to_string(args.value), entry["value"]);
    }
  }
  EXPECT_EQ(at, log.size());
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(nisam_close(info), 0);

  // Commands past 6 are refused, with the head still decoded.
  uchar unknown[ISAM_LOG_HEAD_LENGTH];
  isam_log_head_encode(isam_log_head{7, 3, 42, 0}, unknown);
  isam_log_head head{};
  EXPECT_EQ(isam_log_head_decode(unknown, &head), -1);
  EXPECT_EQ(head.command, 7);
  EXPECT_EQ(head.process, 42u);
  // A blob field said to lie outside the record cannot be measured.
  isam_blob outside{8, 2, 0};
  EXPECT_FALSE(isam_log_row_is_whole(bytes, 10, 10, &outside, 1));
}

// The entry reader over a log cut after every byte: the entries that lie
// wholly before the cut are read as the independent parser reads them;
// the entry the cut falls in is refused as cut in its head, its arguments
// or its body (by the layout's widths: a 9-byte head; arguments of 2 bytes
// for open, 8 for write and update, 4 for delete, extra and lock), with
// the length it would have.
TEST_F(Log, EntryReaderOverEveryCut) {
  const std::string blob(25, 'q');
  uchar record[10];
  isam_info* info = open_logging(blob, record);
  ASSERT_NE(info, nullptr);
  uchar value[4];
  wz_store_le4(value, 0x01020304);
  _nisam_log_record(ISAM_LOG_WRITE, info, record, 99, 0);
  _nisam_log_command(ISAM_LOG_EXTRA, info, value, 4, 0);
  _nisam_log_command(ISAM_LOG_LOCK, info, value, 4, 3);
  isam_info* again = open(table());  // an open entry
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(nisam_close(again), 0);  // a close entry
  _nisam_log_record(ISAM_LOG_UPDATE, info, record, 7, 121);
  _nisam_log_command(ISAM_LOG_DELETE, info, value, 4, 0);
  EXPECT_EQ(nisam_close(info), 0);

  const std::string log = wz_test::read_file(log_file());
  std::vector<Entry> all = entries();
  ASSERT_EQ(all.size(), 8u);
  std::vector<size_t> starts;
  for (Entry& e : all) starts.push_back(std::stoul(e["at"]));
  starts.push_back(log.size());
  const size_t arguments[] = {2, 8, 8, 4, 0, 4, 4};

  const auto* bytes = reinterpret_cast<const uchar*>(log.data());
  for (size_t cut = 0; cut <= log.size(); cut++) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    size_t at = 0, i = 0;
    isam_log_entry entry;
    while (isam_log_entry_read(bytes + at, cut - at, &entry) == 0) {
      ASSERT_LT(i, all.size());
      Entry& e = all[i];
      EXPECT_EQ(at, starts[i]);
      EXPECT_EQ(at + entry.length, starts[i + 1]);
      EXPECT_EQ(std::to_string(entry.head.command), e["command"]);
      EXPECT_EQ(std::to_string(entry.head.file_id), e["file"]);
      EXPECT_EQ(std::to_string(entry.head.process), e["process"]);
      EXPECT_EQ(std::to_string(entry.head.result), e["result"]);
      std::string body = entry.body ? std::string(reinterpret_cast<const char*>(entry.body),
                                                  entry.body_length)
                                    : "";
      if (e.count("name")) {
        EXPECT_EQ(wz_test::hex(body), e["name"]);
      }
      if (e.count("row")) {
        EXPECT_EQ(wz_test::hex(body), e["row"]);
        EXPECT_EQ(std::to_string(entry.args.value), e["pos"]);
      }
      if (e.count("value")) {
        EXPECT_EQ(std::to_string(entry.args.value), e["value"]);
      }
      at += entry.length;
      i++;
    }
    // Every entry before the cut was read; the next one (if any) is cut.
    ASSERT_EQ(at, starts[i]);
    ASSERT_LE(at, cut);
    if (at == cut) {
      EXPECT_EQ(entry.fault, log_entry_fault::kHeadCut);
      continue;
    }
    ASSERT_LT(cut, starts[i + 1]);
    const size_t into = cut - at;
    const size_t args = arguments[std::stoi(all[i]["command"])];
    if (into < ISAM_LOG_HEAD_LENGTH) {
      EXPECT_EQ(entry.fault, log_entry_fault::kHeadCut);
      EXPECT_EQ(entry.fault_offset, 0u);
      EXPECT_EQ(entry.length, ISAM_LOG_HEAD_LENGTH);
    } else if (into < ISAM_LOG_HEAD_LENGTH + args) {
      EXPECT_EQ(entry.fault, log_entry_fault::kArgumentsCut);
      EXPECT_EQ(entry.fault_offset, ISAM_LOG_HEAD_LENGTH);
      EXPECT_EQ(entry.length, ISAM_LOG_HEAD_LENGTH + args);
    } else {
      EXPECT_EQ(entry.fault, log_entry_fault::kLengthPastEnd);
      EXPECT_EQ(entry.fault_offset, ISAM_LOG_HEAD_LENGTH + args);
      EXPECT_EQ(entry.length, starts[i + 1] - at);
    }
  }
}

// Lengths and commands no writer writes: a row length near 4 GiB is a
// length past the end, its sum taken without wrapping; a command past 6
// stops the reader at its head, which is decoded all the same.
TEST(LogEntry, UntrustedLengthsAndCommands) {
  uchar entry_bytes[ISAM_LOG_HEAD_LENGTH + 8 + 4] = {};
  isam_log_head_encode(isam_log_head{ISAM_LOG_WRITE, 1, 2, 0}, entry_bytes);
  isam_log_args_encode(ISAM_LOG_WRITE, isam_log_args{5, 0xFFFFFFFF}, entry_bytes + 9);
  isam_log_entry entry;
  EXPECT_EQ(isam_log_entry_read(entry_bytes, sizeof entry_bytes, &entry), -1);
  EXPECT_EQ(entry.fault, log_entry_fault::kLengthPastEnd);
  EXPECT_EQ(entry.length, uint64_t{9} + 8 + 0xFFFFFFFF);
  EXPECT_EQ(entry.args.value, 5u);

  isam_log_head_encode(isam_log_head{9, 3, 42, 7}, entry_bytes);
  EXPECT_EQ(isam_log_entry_read(entry_bytes, sizeof entry_bytes, &entry), -1);
  EXPECT_EQ(entry.fault, log_entry_fault::kUnknownCommand);
  EXPECT_EQ(entry.fault_offset, 0u);
  EXPECT_EQ(entry.head.command, 9);
  EXPECT_EQ(entry.head.process, 42u);
  EXPECT_EQ(entry.head.result, 7);

  // A close entry is its head alone; an open entry with an empty name has
  // no body.
  isam_log_head_encode(isam_log_head{ISAM_LOG_CLOSE, 3, 42, 0}, entry_bytes);
  EXPECT_EQ(isam_log_entry_read(entry_bytes, ISAM_LOG_HEAD_LENGTH, &entry), 0);
  EXPECT_EQ(entry.length, ISAM_LOG_HEAD_LENGTH);
  isam_log_head_encode(isam_log_head{ISAM_LOG_OPEN, 3, 42, 0}, entry_bytes);
  isam_log_args_encode(ISAM_LOG_OPEN, isam_log_args{0, 0}, entry_bytes + 9);
  EXPECT_EQ(isam_log_entry_read(entry_bytes, 11, &entry), 0);
  EXPECT_EQ(entry.length, 11u);
  EXPECT_EQ(entry.body, nullptr);
}

}  // namespace
