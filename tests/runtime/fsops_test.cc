// Delete, rename, file replacement, status copy, length change, status and
// temporary names.  Modes, owners, sizes and times are read back through
// Python's os.stat; file contents through the file itself and cmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_fsops.h"
#include "runtime/wz_sys.h"
#include "tests/runtime/fs_fixture.h"
#include "tests/support/test_support.h"

namespace {

using fs_test::py_stat;
using fs_test::with_errcode;

// Sets up real files in the fixture's private directory, makes one runtime call on them, and
// compares the return value, wz_errno, recorded messages and what is left on disk with
// expectations. The helpers here create files with exact modes and list the directory. The
// messages pile up in the fixture's log, so a test clears them before a call whose message count
// it checks. Files opened with wz_open or wz_create are closed with wz_close, because the
// fixture's teardown compares wz_file_opened with its value at the start. Two tests run a second
// thread that watches a name or TMPDIR while the calls repeat.
class FsOps : public fs_test::FsTest {
 protected:
  std::string make(const std::string& name, const std::string& data, mode_t mode) {
    // Returns the full path, ready to hand to the runtime. The mode is set by a separate chmod
    // because a mode given at creation is cut by the umask, and a file that already exists keeps
    // its old one.
    std::string p = path(name);
    wz_test::write_file(p, data);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  // Names of the directory's entries, by Python.
  std::set<std::string> listing() {
    // Python prints one name to a line. An empty directory yields just an empty line, which the
    // loop below drops, so the result is then an empty set.
    std::string out = wz_test::run_command("python3 -c 'import os, sys; print(\"\\n\".join(os.listdir(sys.argv[1])))' '" +
                                           dir_.path() + "'");
    std::set<std::string> names;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.insert(line);
    return names;
  }
};

TEST_F(FsOps, DeleteReportsWithTheCallersMessageFlag) {
  // Only WZ_FATAL and WZ_REPORT ask for message 6; bit 128 travels with it.
  struct {
    wz_flags flags;
    bool reported;
    // Compared only when a message is expected: 36 alone, or 36 + 128 = 164 when WZ_MSG_NO_INPUT
    // was passed as well.
    int msg_flags;
  } cases[] = {
      {0, false, 0},
      {WZ_MSG_NO_INPUT, false, 0},
      {WZ_REPORT, true, 36},
      {WZ_FATAL, true, 36},
      {WZ_REPORT | WZ_MSG_NO_INPUT, true, 164},
  };
  std::string missing = path("gone.ISD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    clear_messages();
    // Cleared so that the ENOENT below must come from this round's call and not from the one
    // before.
    wz_errno = 0;
    EXPECT_EQ(wz_delete(missing.c_str(), c.flags), -1);
    EXPECT_EQ(wz_errno, ENOENT);
    if (c.reported) {
      // An ASSERT, since reading messages()[0] from an empty list would be undefined.
      ASSERT_EQ(messages().size(), 1u);
      EXPECT_EQ(messages()[0].number, WZE_DELETE);
      EXPECT_EQ(messages()[0].flags, c.msg_flags);
      EXPECT_EQ(messages()[0].text, with_errcode("Error on delete of '" + missing + "'", ENOENT));
    } else {
      EXPECT_TRUE(messages().empty());
    }
  }
  std::string present = make("t.ISD", "x", 0644);
  // The last round of the loop left a message behind, which would spoil the check for silence.
  clear_messages();
  EXPECT_EQ(wz_delete(present.c_str(), WZ_REPORT), 0);
  EXPECT_FALSE(py_stat(present).exists);
  EXPECT_TRUE(messages().empty());
}

TEST_F(FsOps, Rename) {
  std::string a = make("a", "data", 0600), b = path("b");
  EXPECT_EQ(wz_rename(a.c_str(), b.c_str(), WZ_REPORT), 0);
  EXPECT_EQ(wz_test::read_file(b), "data");
  EXPECT_FALSE(py_stat(a).exists);
  EXPECT_TRUE(messages().empty());

  // The first rename used up a, so the same call now fails for lack of a source. The file at b
  // must come through both failures unharmed, as the last line checks.
  EXPECT_EQ(wz_rename(a.c_str(), b.c_str(), 0), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(wz_rename(a.c_str(), b.c_str(), WZ_FATAL), -1);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_RENAME);
  EXPECT_EQ(messages()[0].flags, 36);
  EXPECT_EQ(messages()[0].text, with_errcode("Error on rename of '" + a + "' to '" + b + "'", ENOENT));
  EXPECT_EQ(wz_test::read_file(b), "data");
}

TEST_F(FsOps, RedelPutsTheNewFileInPlaceWithTheOldStatus) {
  std::string old_name = make("t.ISD", "old contents", 0640);
  std::string new_name = make("t.TMD", "new contents", 0600);
  // Both times lie years in the past and differ from each other, so a file carrying them cannot be
  // mistaken for one just written, nor the access time for the modification time.
  fs_test::py_set_times(old_name, 1000000000123456789, 1100000000987654321);
  // Taken before the call, because a rename keeps the inode number; finding it under the old name
  // afterwards shows that the contents were not copied into another file.
  auto new_before = py_stat(new_name);
  auto old_before = py_stat(old_name);

  EXPECT_EQ(wz_redel(old_name.c_str(), new_name.c_str(), WZ_REPORT), 0);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(wz_test::read_file(old_name), "new contents");
  EXPECT_EQ(listing(), std::set<std::string>{"t.ISD"});
  auto after = py_stat(old_name);
  EXPECT_EQ(after.ino, new_before.ino) << "the new file itself, renamed";
  EXPECT_EQ(after.mode, 0640u);
  EXPECT_EQ(after.uid, old_before.uid);
  EXPECT_EQ(after.gid, old_before.gid);
  EXPECT_NE(after.mtime_ns, old_before.mtime_ns) << "times only with WZ_COPY_TIME";

  // With WZ_COPY_TIME the times follow too.
  std::string newer = make("t.TMD", "third", 0600);
  // The first replacement put a file with its own times under the old name, so the old times have
  // to be set again before they can be inherited.
  fs_test::py_set_times(old_name, 1000000000123456789, 1100000000987654321);
  EXPECT_EQ(wz_redel(old_name.c_str(), newer.c_str(), WZ_COPY_TIME), 0);
  after = py_stat(old_name);
  EXPECT_EQ(after.atime_ns, 1000000000123456789);
  EXPECT_EQ(after.mtime_ns, 1100000000987654321);
}

TEST_F(FsOps, RedelNeverLeavesTheOldNameMissing) {
  // A reader that keeps opening the old name must never find it absent
  // while new files replace it.
  std::string old_name = make("t.ISD", "0", 0644);
  // Shared by the two threads without a lock, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> absent{0}, opened{0};
  std::thread reader([&] {
    while (!stop) {
      int fd = open(old_name.c_str(), O_RDONLY);
      if (fd < 0) {
        // Only ENOENT counts as absent; an open that fails for another reason says nothing about
        // the name.
        if (errno == ENOENT) absent++;
      } else {
        opened++;
        close(fd);
      }
    }
  });
  std::string new_name = path("t.TMD");
  for (int i = 1; i <= 300; i++) {
    // Each replacement moves the new file away, so it is written afresh every round. The round's
    // number is its content, which lets the end of the test check that the last one, 300, won.
    wz_test::write_file(new_name, std::to_string(i));
    ASSERT_EQ(wz_redel(old_name.c_str(), new_name.c_str(), 0), 0);
  }
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(absent, 0);
  // Without a single successful open, the zero above would prove nothing.
  EXPECT_GT(opened, 0);
  EXPECT_EQ(wz_test::read_file(old_name), "300");
}

// The local date and time as the backup name carries them, for `count`
// seconds from now (Python's strftime as oracle).
std::vector<std::string> stamps(int count) {
  // The clock is read once and the offsets are added to that reading, so the stamps are
  // consecutive seconds with no gap. stamps(1) gives just the current second.
  std::string out = wz_test::run_command(
      "python3 -c 'import time; t = int(time.time()); "
      "print(\" \".join(time.strftime(\"%y%m%d%H%M%S\", time.localtime(t + i)) for i in range(" +
      std::to_string(count) + ")))'");
  std::istringstream in(out);
  std::vector<std::string> result;
  for (std::string s; in >> s;) result.push_back(s);
  return result;
}

TEST_F(FsOps, RedelKeepsADatedBackup) {
  std::string old_name = make("t.ISD", "old", 0640);
  std::string new_name = make("t.TMD", "new", 0600);
  // Taken on both sides of the call, so that the backup's stamp can be checked even when the clock
  // moves on to the next second in between.
  std::string before = stamps(1).at(0);
  EXPECT_EQ(wz_redel(old_name.c_str(), new_name.c_str(), WZ_MAKE_BACKUP | WZ_REPORT), 0);
  std::string after = stamps(1).at(0);
  EXPECT_TRUE(messages().empty());

  auto names = listing();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names.count("t.ISD"), 1u);
  std::string backup;
  for (const auto& n : names)
    if (n != "t.ISD") backup = n;
  ASSERT_TRUE(std::regex_match(backup, std::regex("t-[0-9]{12}\\.BAK"))) << backup;
  // Skips the two characters "t-" and takes the twelve digits, two each for year, month, day,
  // hour, minute and second.
  std::string stamp = backup.substr(2, 12);
  // With a fixed width and the largest unit first, comparing the strings compares the times.
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(wz_test::read_file(path(backup)), "old");
  // A count of one shows that the backup is not still joined to another name as a hard link.
  EXPECT_EQ(py_stat(path(backup)).nlink, 1u);
  EXPECT_EQ(wz_test::read_file(old_name), "new");
  EXPECT_EQ(py_stat(old_name).mode, 0640u);

  // A name without an extension gets the date appended.
  std::string bare = make("plain", "p", 0600), bare_new = make("plain.new", "q", 0600);
  EXPECT_EQ(wz_redel(bare.c_str(), bare_new.c_str(), WZ_MAKE_BACKUP), 0);
  size_t backups = 0;
  // Each match adds one. The backup of t.ISD is still in the directory but does not fit this
  // pattern.
  for (const auto& n : listing()) backups += std::regex_match(n, std::regex("plain-[0-9]{12}\\.BAK"));
  EXPECT_EQ(backups, 1u);
}

TEST_F(FsOps, RedelFailuresLeaveTheOldFileInPlace) {
  std::string old_name = make("t.ISD", "old", 0640);
  std::string new_name = make("t.TMD", "new", 0600);

  // An existing backup name is never overwritten: every name the call could
  // choose in the next seconds is taken.
  std::set<std::string> taken;
  // Thirty seconds of names are taken in advance, so the call finds its name in use as long as it
  // runs within that time.
  for (const auto& s : stamps(30)) {
    std::string b = "t-" + s + ".BAK";
    wz_test::write_file(path(b), "earlier backup");
    taken.insert(b);
  }
  EXPECT_EQ(wz_redel(old_name.c_str(), new_name.c_str(), WZ_MAKE_BACKUP | WZ_REPORT), 1);
  EXPECT_EQ(wz_errno, EEXIST);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_RENAME);
  EXPECT_EQ(wz_test::read_file(old_name), "old");
  EXPECT_EQ(wz_test::read_file(new_name), "new");
  for (const auto& b : taken) EXPECT_EQ(wz_test::read_file(path(b)), "earlier backup");
  // Clears the way for the next call, which needs a free backup name, and for the exact directory
  // listing checked after it.
  for (const auto& b : taken) unlink(path(b).c_str());

  // A final rename that fails (the new file is missing) takes the backup
  // name away again.
  clear_messages();
  std::string missing = path("none.TMD");
  EXPECT_EQ(wz_redel(old_name.c_str(), missing.c_str(), WZ_MAKE_BACKUP | WZ_REPORT), 1);
  EXPECT_EQ(wz_errno, ENOENT);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].text, with_errcode("Error on rename of '" + missing + "' to '" + old_name + "'", ENOENT));
  // The exact listing shows that no backup name stayed behind, and the link count below shows the
  // same from the side of the old file.
  EXPECT_EQ(listing(), (std::set<std::string>{"t.ISD", "t.TMD"}));
  EXPECT_EQ(py_stat(old_name).nlink, 1u);

  // An old file whose status cannot be read stops everything.
  clear_messages();
  std::string no_old = path("x.ISD");
  EXPECT_EQ(wz_redel(no_old.c_str(), new_name.c_str(), WZ_REPORT), 1);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_STAT);
  EXPECT_EQ(messages()[0].text, with_errcode("Can't get stat of '" + no_old + "'", ENOENT));
  // The new file was ready to be moved, yet it keeps its name: the failure on the old file's
  // status comes before any rename.
  EXPECT_EQ(wz_test::read_file(new_name), "new");
  EXPECT_FALSE(py_stat(no_old).exists);
}

TEST_F(FsOps, CopystatGivesModeOwnerAndTimes) {
  // The mode includes the set-user-ID bit. Linux clears that bit when an executable file changes
  // owner, so it arrives only if the mode is given after the owner.
  std::string from = make("from", "f", 04750);
  std::string to = make("to", "t", 0600);
  // The last digits, 1 and 2, show up a copy that rounds to seconds or swaps the two times.
  fs_test::py_set_times(from, 1200000000000000001, 1300000000000000002);
  auto to_before = py_stat(to);

  EXPECT_EQ(wz_copystat(from.c_str(), to.c_str(), 0), 0);
  auto st = py_stat(to);
  EXPECT_EQ(st.mode, 04750u) << "a set-id bit survives the owner change";
  EXPECT_EQ(st.mtime_ns, to_before.mtime_ns);

  // Takes the mode back, so that the second call has to set it again itself.
  ASSERT_EQ(chmod(to.c_str(), 0600), 0);
  EXPECT_EQ(wz_copystat(from.c_str(), to.c_str(), WZ_COPY_TIME), 0);
  st = py_stat(to);
  EXPECT_EQ(st.mode, 04750u);
  EXPECT_EQ(st.atime_ns, 1200000000000000001);
  EXPECT_EQ(st.mtime_ns, 1300000000000000002);
  EXPECT_EQ(wz_test::read_file(to), "t");
  EXPECT_TRUE(messages().empty());
}

TEST_F(FsOps, CopystatGivesTheOwnerWhenRoot) {
  if (!fs_test::running_as_root()) GTEST_SKIP() << "changing an owner needs root";
  std::string from = make("from", "f", 02755);
  std::string to = make("to", "t", 0600);
  // The two numbers differ so that a swapped user and group would be noticed. No account needs to
  // exist for them.
  ASSERT_EQ(chown(from.c_str(), 12345, 12346), 0);
  // The chown above may have cleared the set-group-ID bit, so the mode is given once more.
  ASSERT_EQ(chmod(from.c_str(), 02755), 0);
  EXPECT_EQ(wz_copystat(from.c_str(), to.c_str(), 0), 0);
  auto st = py_stat(to);
  EXPECT_EQ(st.uid, 12345u);
  EXPECT_EQ(st.gid, 12346u);
  EXPECT_EQ(st.mode, 02755u);
}

TEST_F(FsOps, CopystatLinkWarningAndNonRegularSources) {
  std::string from = make("from", "f", 0644);
  std::string to = make("to", "t", 0600);
  // One link: no warning even when asked.
  EXPECT_EQ(wz_copystat(from.c_str(), to.c_str(), WZ_LINK_WARNING), 0);
  EXPECT_TRUE(messages().empty());
  // Two more names bring the count to the 3 that the warning must show.
  ASSERT_EQ(link(from.c_str(), path("second").c_str()), 0);
  ASSERT_EQ(link(from.c_str(), path("third").c_str()), 0);
  // Three links but no WZ_LINK_WARNING: the copy stays silent.
  EXPECT_EQ(wz_copystat(from.c_str(), to.c_str(), 0), 0);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(wz_copystat(from.c_str(), to.c_str(), WZ_LINK_WARNING), 0);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_LINK_WARNING);
  EXPECT_EQ(messages()[0].flags, 36);
  EXPECT_EQ(messages()[0].text, "Warning: '" + from + "' had 3 links");

  // A directory as source changes nothing; a missing one fails.
  clear_messages();
  // Earlier copies gave the target 0644. Back at 0600, it shows whether the directory's mode was
  // copied.
  ASSERT_EQ(chmod(to.c_str(), 0600), 0);
  // The result 1 means that the source is no regular file, and no message comes even with
  // WZ_REPORT. A source that cannot be read gives -1 instead.
  EXPECT_EQ(wz_copystat(dir_.path().c_str(), to.c_str(), WZ_REPORT), 1);
  EXPECT_EQ(py_stat(to).mode, 0600u);
  EXPECT_TRUE(messages().empty());
  std::string missing = path("missing");
  EXPECT_EQ(wz_copystat(missing.c_str(), to.c_str(), 0), -1);
  EXPECT_EQ(wz_errno, ENOENT);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(wz_copystat(missing.c_str(), to.c_str(), WZ_REPORT), -1);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].text, with_errcode("Can't get stat of '" + missing + "'", ENOENT));
}

// The status of a file open on fd, as the descriptor sees it.
struct stat status_of(int fd) {
  // Zeroed so that a failing fstat yields a defined record. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  struct stat st{};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st;
}

TEST_F(FsOps, FcopystatGoesFromTheOpenedFileToTheNewOneWhateverTheirNamesNowDenote) {
  // The four modes all differ, so the mode found at the end tells which file the status came from
  // and which file it went to.
  std::string from = make("from", "f", 0640);
  std::string to = make("to", "t", 0600);
  std::string privileged = make("privileged", "p", 04755);
  std::string victim = make("victim", "v", 0604);
  fs_test::py_set_times(from, 1200000000000000001, 1300000000000000002);
  fs_test::py_set_times(victim, 1000000000000000000, 1000000000000000000);
  // Both files are opened before their names are replaced, so the descriptors go on denoting the
  // originals even after the unlinks.
  const int from_fd = open(from.c_str(), O_RDONLY);
  const int fd = open(to.c_str(), O_RDWR);
  ASSERT_GE(from_fd, 0);
  ASSERT_GE(fd, 0);
  // Someone who can write the folder puts links in place of both names:
  // the source's to a set-user-ID program, the new file's to another file.
  ASSERT_EQ(unlink(from.c_str()), 0);
  ASSERT_EQ(symlink(privileged.c_str(), from.c_str()), 0);
  ASSERT_EQ(unlink(to.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), to.c_str()), 0);
  const auto victim_before = py_stat(victim);

  EXPECT_EQ(wz_fcopystat(from_fd, from.c_str(), fd, WZ_COPY_TIME), 0);
  // Read through the descriptor, since the name now leads to the victim.
  const struct stat st = status_of(fd);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the status of the name, not of the opened file";
  // 1200000000000000001 ns is 1200000000 s and 1 ns, and the modification time ends in 2 ns. One
  // check covers the seconds and the other the nanoseconds.
  EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 2);
  const auto victim_after = py_stat(victim);
  EXPECT_EQ(victim_after.mode, victim_before.mode);
  EXPECT_EQ(victim_after.uid, victim_before.uid);
  EXPECT_EQ(victim_after.mtime_ns, victim_before.mtime_ns);
  EXPECT_EQ(wz_test::read_file(victim), "v");

  // The set-id and sticky bits of a source never pass; without
  // WZ_COPY_TIME the times stay; a source that is no regular file changes
  // nothing; one whose status cannot be read fails, named as shown.
  ASSERT_EQ(fchmod(from_fd, 07750), 0);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  const struct stat kept = status_of(fd);
  EXPECT_EQ(wz_fcopystat(from_fd, from.c_str(), fd, 0), 0);
  // 07750 loses its top three bits and arrives as 0750. This differs from wz_copystat, which
  // passes the set-id bits on.
  EXPECT_EQ(status_of(fd).st_mode & 07777, 0750u);
  EXPECT_EQ(status_of(fd).st_mtim.tv_sec, kept.st_mtim.tv_sec);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  const int dir_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  EXPECT_EQ(wz_fcopystat(dir_fd, dir_.path().c_str(), fd, 0), 1);
  EXPECT_EQ(status_of(fd).st_mode & 07777, 0600u);
  close(dir_fd);
  // The descriptor -1 fails with EBADF, and the name serves just for the message. The single
  // message counted below also shows that the calls before it reported nothing.
  EXPECT_EQ(wz_fcopystat(-1, "shown", fd, WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, EBADF);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].text, with_errcode("Can't get stat of 'shown'", EBADF));
  close(fd);
  close(from_fd);
}

TEST_F(FsOps, FcopystatStopsWhenTheOwnerCannotBeGiven) {
  const std::string why = wz_test::other_user_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // Root's file, 0644; the other user's new file, 0600, in a folder it can
  // write.  It cannot give its file root's owner: the call fails with the
  // system's reason and the mode and times stay its own.
  std::string from = make("from", "f", 0644);
  fs_test::py_set_times(from, 1000000000000000000, 1000000000000000000);
  // Lets the other user create its file in this directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  const std::string to = path("to");
  // The steps run under the other user's identity and answer with a number for the step that went
  // wrong, 0 for none. The message at the end explains the numbers.
  const int result = wz_test::run_as_other_user([&] {
    // O_EXCL makes sure that the file is created here, so it belongs to the other user.
    const int fd = open(to.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const int from_fd = open(from.c_str(), O_RDONLY);
    if (fd < 0 || from_fd < 0) return 10;
    const int got = wz_fcopystat(from_fd, from.c_str(), fd, WZ_COPY_TIME);
    const int error = wz_errno;
    struct stat st;
    if (fstat(fd, &st)) return 11;
    // -2 stands for an owner that could not be given, apart from -1 for an unreadable source and 1
    // for one that is no regular file.
    if (got != -2) return 12;
    if (error != EPERM) return 13;
    // 1000000000 is the source's modification time in seconds. Finding it here would mean that the
    // times were copied despite the refusal.
    if ((st.st_mode & 07777) != 0600 || st.st_mtim.tv_sec == 1000000000) return 14;
    return 0;
  });
  EXPECT_EQ(result, 0) << "10 no file, 12 not refused, 13 another reason, 14 mode or times given";
}

TEST_F(FsOps, CopystatLeavesAnythingPlantedUnderTheTargetNameAlone) {
  std::string from = make("from", "f", 0640);
  std::string victim = make("victim", "v", 0604);
  fs_test::py_set_times(from, 1200000000000000001, 1300000000000000002);
  const std::string link = path("to");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const auto before = py_stat(victim);
  // The call still returns 0 when the target name is a symbolic link, though the file behind the
  // link keeps its mode and times.
  EXPECT_EQ(wz_copystat(from.c_str(), link.c_str(), WZ_COPY_TIME), 0);
  const auto after = py_stat(victim);
  EXPECT_EQ(after.mode, 0604u);
  EXPECT_EQ(after.mtime_ns, before.mtime_ns);
  // lstat looks at the link itself, which must still be there and not have been replaced by a
  // file.
  EXPECT_TRUE(S_ISLNK(wz_test::lstat_of(link).st_mode));
}

TEST_F(FsOps, ChsizeTruncatesOrExtendsWithTheFillByte) {
  struct {
    size_t start;
    wz_off_t length;
  } cases[] = {
      {10000, 10000},              // unchanged: nothing written
      {10000, 0},                  // to nothing
      {10000, 5000},               // shorter
      {10000, 10001},              // one byte more
      {10000, 10000 + 4096},       // exactly one fill block
      {10000, 10000 + 4097},       // a block and one byte
      {10000, 10000 + 3 * 4096 + 5},
      {0, 4096 * 2},
  };
  std::string name = path("t.ISD");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " -> " << c.length);
    // Written anew each round, because the round before left the file at another length.
    wz_test::write_file(name, wz_test::byte_pattern(c.start));
    int fd = wz_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The fill byte is not zero, so bytes added by a plain ftruncate, which are zeros, would show
    // up in the comparison.
    EXPECT_EQ(wz_chsize(fd, c.length, 'Z', WZ_REPORT), 0);
    EXPECT_EQ(wz_close(fd, 0), 0);
    // The cut handles shorter targets and the resize longer ones. From 10000 to 5000, substr keeps
    // 5000 bytes and resize adds none; from 10000 to 10001, substr keeps all and resize adds one
    // 'Z'.
    std::string expected = wz_test::byte_pattern(c.start).substr(0, static_cast<size_t>(c.length));
    expected.resize(static_cast<size_t>(c.length), 'Z');
    EXPECT_EQ(py_stat(name).size, static_cast<uint64_t>(c.length));
    EXPECT_EQ(wz_test::read_file(name), expected);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(FsOps, ChsizeLengthsBeyondFourGigabytes) {
  // A sparse file of 5 GiB cut to 4 GiB + 10: the length must reach the
  // system in 64 bits.
  std::string name = path("big.ISD");
  int fd = wz_create(name.c_str(), 0, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The target is 4294967306 bytes, whose low 32 bits are just 10. A length cut to 32 bits would
  // leave a file of 10 bytes.
  const wz_off_t five = wz_off_t{5} << 30, target = (wz_off_t{4} << 30) + 10;
  // Sets the size without writing data, so the test does not need 5 GiB of disk.
  ASSERT_EQ(ftruncate(fd, five), 0);
  EXPECT_EQ(wz_chsize(fd, target, 0, WZ_REPORT), 0);
  EXPECT_EQ(wz_close(fd, 0), 0);
  EXPECT_EQ(py_stat(name).size, static_cast<uint64_t>(target));
}

TEST_F(FsOps, ChsizeFailuresReportOnlyWithReport) {
  std::string name = path("t.ISD");
  wz_test::write_file(name, "abc");
  int ro = wz_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(ro, 0);
  // Gives a descriptor number that was valid a moment ago and is closed again at once. The loop
  // opens no file itself, so the number is not taken up again there.
  int closed = dup(ro);
  ASSERT_GE(closed, 0);
  close(closed);
  struct {
    const char* what;
    int fd;
    wz_off_t length;
    // The file has 3 bytes. Growing it to 10000 means writing fill, and a write on a read-only
    // descriptor gives EBADF; cutting it to 1 goes through ftruncate, which gives EINVAL.
    int error;
  } cases[] = {
      {"negative length", ro, -1, EINVAL},
      {"closed descriptor", closed, 10, EBADF},
      {"extend a read-only file", ro, 10000, EBADF},
      {"truncate a read-only file", ro, 1, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The casts give the list a single element type, which the loop needs. WZ_FATAL alone brings
    // no message here, unlike in wz_delete.
    for (wz_flags flags : {0, int{WZ_FATAL}, int{WZ_REPORT}}) {
      clear_messages();
      wz_errno = 0;
      EXPECT_EQ(wz_chsize(c.fd, c.length, 0, flags), 1);
      EXPECT_EQ(wz_errno, c.error);
      if (flags == WZ_REPORT) {
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0].number, WZE_CHSIZE);
        EXPECT_EQ(messages()[0].flags, 36);
        EXPECT_EQ(messages()[0].text, with_errcode("Can't change size of file", c.error));
      } else {
        EXPECT_TRUE(messages().empty());
      }
    }
  }
  EXPECT_EQ(wz_close(ro, 0), 0);
  // Twelve failed calls, four cases with three flag values each, must not have touched the
  // contents.
  EXPECT_EQ(wz_test::read_file(name), "abc");
}

TEST_F(FsOps, StatAndFstat) {
  std::string name = make("t.ISD", wz_test::byte_pattern(1234), 0640);
  auto oracle = py_stat(name);

  // With a null record the call allocates one, which the caller owns and frees with
  // wz_no_flags_free.
  struct stat* allocated = wz_stat(name.c_str(), nullptr, WZ_REPORT);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(static_cast<uint64_t>(allocated->st_size), oracle.size);
  EXPECT_EQ(static_cast<uint64_t>(allocated->st_ino), oracle.ino);
  EXPECT_EQ(allocated->st_mode & 07777, oracle.mode);
  wz_no_flags_free(allocated);

  struct stat own {};
  // A record supplied by the caller is filled in and its own address returned, so there is nothing
  // to free.
  EXPECT_EQ(wz_stat(name.c_str(), &own, 0), &own);
  EXPECT_EQ(static_cast<uint64_t>(own.st_size), oracle.size);

  // Missing: null, and the record allocated by the call is freed (the leak
  // checker of the sanitizer build would say otherwise).
  std::string missing = path("missing");
  for (struct stat* record : {static_cast<struct stat*>(nullptr), &own}) {
    clear_messages();
    EXPECT_EQ(wz_stat(missing.c_str(), record, 0), nullptr);
    EXPECT_EQ(wz_errno, ENOENT);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(wz_stat(missing.c_str(), record, WZ_REPORT), nullptr);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].number, WZE_STAT);
    EXPECT_EQ(messages()[0].flags, 36);
    EXPECT_EQ(messages()[0].text, with_errcode("Can't get stat of '" + missing + "'", ENOENT));
  }

  int fd = wz_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat by_fd {};
  EXPECT_EQ(wz_fstat(fd, &by_fd, 0), 0);
  EXPECT_EQ(static_cast<uint64_t>(by_fd.st_ino), oracle.ino);
  EXPECT_EQ(wz_close(fd, 0), 0);
  clear_messages();
  // An arbitrary marker that no earlier step has set, so any write to wz_errno would be seen.
  wz_errno = 4242;
  // The descriptor was closed above, so the call must fail, and it stays silent even with
  // WZ_REPORT.
  EXPECT_EQ(wz_fstat(fd, &by_fd, WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, 4242) << "wz_fstat leaves wz_errno alone";
  EXPECT_TRUE(messages().empty());
}

// Sets or clears TMPDIR for one test and restores it.
class ScopedTmpdir {
 public:
  // A null value removes TMPDIR for the lifetime of the object.
  explicit ScopedTmpdir(const char* value) {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv or
    // unsetenv has run.
    if (had_) old_ = old;
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }
  // Runs even when an ASSERT leaves the test early, so later tests find the environment as it was.
  ~ScopedTmpdir() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  // Keeps a variable that was not set apart from one set to an empty string; the first must be
  // removed again, not set.
  bool had_ = false;
  std::string old_;
};

// Splits a temporary name into its directory and checks the file part:
// the prefix, then six letters or digits, and no such file yet.
void expect_temp_name(const char* name, const std::string& dir, const std::string& prefix) {
  ASSERT_NE(name, nullptr);
  std::string s(name);
  // Dots in the directory are escaped to match only themselves. Directory "." with prefix "ST"
  // gives the pattern \./ST[A-Za-z0-9]{6}, which accepts ./STa1B2c3.
  EXPECT_TRUE(std::regex_match(s, std::regex(std::regex_replace(dir, std::regex("[.]"), "\\.") + "/" + prefix +
                                             "[A-Za-z0-9]{6}")))
      << s;
  EXPECT_FALSE(py_stat(s).exists);
}

TEST_F(FsOps, TempnamTakesTheDirectoryAskedForOverTmpdir) {
  wz_test::TempDir other;
  // TMPDIR names a different existing directory, so a name built from it by mistake would not
  // match.
  ScopedTmpdir env(other.path().c_str());
  const std::string& here = dir_.path();
  struct {
    std::optional<std::string> dir;  // none given
    const char* prefix;
    // Without the slashes at its end, since the check adds one: "/" therefore becomes an empty
    // string, and the name starts with "/x". An empty directory argument means the current one,
    // while a null one falls back to TMPDIR.
    std::string expected_dir;
    // At most five characters of the prefix are used, so "longprefix" becomes "longp"; an empty or
    // null prefix becomes "file".
    std::string expected_prefix;
  } cases[] = {
      {here, "ST", here, "ST"},
      {here + "///", "ST", here, "ST"},
      {"", "ST", ".", "ST"},
      {std::nullopt, "ST", other.path(), "ST"},
      {here, "longprefix", here, "longp"},
      {here, "", here, "file"},
      {here, nullptr, here, "file"},
      {"/", "x", "", "x"},
      // Not a directory: the system's temporary directory, still not TMPDIR.
      {here + "/none", "ST", P_tmpdir, "ST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.value_or("(none)"));
    char* name = wz_tempnam(c.dir ? c.dir->c_str() : nullptr, c.prefix, 0);
    expect_temp_name(name, c.expected_dir, c.expected_prefix);
    // The name is the caller's, released with plain free.
    free(name);
    EXPECT_STREQ(getenv("TMPDIR"), other.path().c_str());
  }
}

TEST_F(FsOps, TempnamWithoutTmpdirUsesTheSystemDirectory) {
  ScopedTmpdir env(nullptr);
  char* name = wz_tempnam(nullptr, "ST", 0);
  expect_temp_name(name, P_tmpdir, "ST");
  free(name);
  // The call must not leave the variable set when it was absent before.
  EXPECT_EQ(getenv("TMPDIR"), nullptr);
}

TEST_F(FsOps, TempnamLeavesTheEnvironmentAloneWhileItWorks) {
  // Another thread reading TMPDIR during the calls must always see it.
  ScopedTmpdir env(dir_.path().c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  // Polls without pause, so that even a short removal of the variable during one of the 300 calls
  // is likely to be noticed.
  std::thread reader([&] {
    while (!stop)
      if (!getenv("TMPDIR")) missing++;
  });
  std::set<std::string> names;
  for (int i = 0; i < 300; i++) {
    char* name = wz_tempnam(dir_.path().c_str(), "ST", 0);
    ASSERT_NE(name, nullptr);
    names.insert(name);
    free(name);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  // No files are created, so nothing rules out a repeat. Six characters out of 62 give about 57
  // thousand million names, which makes even one repeat in 300 unlikely; the limit leaves room for
  // nine.
  EXPECT_GT(names.size(), 290u) << "names are drawn at random";
}

}  // namespace
