// File copy and file sync.  Contents are compared with cmp, modes, owners
// and times with Python's os.stat.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "runtime/wz_copy.h"
#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"
#include "tests/runtime/fs_fixture.h"
#include "tests/support/test_support.h"

namespace {

using fs_test::py_set_times;
using fs_test::py_stat;
using fs_test::with_errcode;

// cmp's verdict: true when both files hold the same bytes.
bool same_contents(const std::string& a, const std::string& b) {
  // cmp exits with 0 for equal files, 1 for different ones and more on trouble such as a missing
  // file, so a failed comparison counts as different.
  int status = -1;
  wz_test::run_command("cmp -s '" + a + "' '" + b + "'", &status);
  return status == 0;
}

// Adds a source-file maker to the shared fixture, which supplies the temporary directory and the
// recorded messages.
class Copy : public fs_test::FsTest {
 protected:
  // The seed tells files apart, so a test can see whose bytes a target holds. The mode is set by
  // chmod after the write because the umask would cut a mode given at creation.
  std::string make(const std::string& name, size_t size, mode_t mode, unsigned seed = 1) {
    std::string p = path(name);
    wz_test::write_file(p, wz_test::byte_pattern(size, seed));
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
};

TEST_F(Copy, ContentsOfEverySizeAroundThePiece) {
  // Pieces are 4096 bytes: empty, one short piece, exactly one, one and a
  // byte, several.  Callers' transfer flags must not cut the copy short.
  std::string to = path("to");
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 17}}) {
    for (wz_flags flags : {0, int{WZ_REPORT}, int{WZ_FAIL_SHORT_IO}, int{WZ_ALL_OR_ERROR}, int{WZ_FULL_IO}}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, flags " << flags);
      // The source is written anew for each round, with the size as its seed, so the contents
      // differ from one size to the next.
      std::string from = make("from", size, 0640, static_cast<unsigned>(size));
      wz_test::write_file(to, wz_test::byte_pattern(20000, 9));  // longer: must be truncated
      EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), flags), 0);
      EXPECT_TRUE(same_contents(from, to));
    }
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(Copy, TargetTakesTheSourcesStatus) {
  // On Linux a change of owner can clear the set-id bits, so the target gets 04751 only if its
  // mode is set after its owner.
  std::string from = make("from", 100, 04751);
  // The times end in 11 and 22 nanoseconds, so a copy that rounded them to microseconds or seconds
  // would fail below.
  py_set_times(from, 1000000000000000011, 1100000000000000022);
  auto source = py_stat(from);

  // A new target and an existing one with another mode.
  std::string fresh = path("fresh"), existing = path("existing");
  // The old mode 0600 differs from the source's, so a target that merely kept its status would be
  // noticed.
  wz_test::write_file(existing, "old");
  ASSERT_EQ(chmod(existing.c_str(), 0600), 0);
  for (const std::string& to : {fresh, existing}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), 0), 0);
    auto st = py_stat(to);
    EXPECT_EQ(st.mode, 04751u) << "set-id bits survive the owner change";
    EXPECT_EQ(st.uid, source.uid);
    EXPECT_EQ(st.gid, source.gid);
    EXPECT_NE(st.mtime_ns, source.mtime_ns) << "times only with WZ_COPY_TIME";
  }
  // Reading the source moved its access time: set both again.
  py_set_times(from, 1000000000000000011, 1100000000000000022);
  EXPECT_EQ(wz_copy(from.c_str(), fresh.c_str(), WZ_COPY_TIME), 0);
  auto st = py_stat(fresh);
  EXPECT_EQ(st.atime_ns, 1000000000000000011);
  EXPECT_EQ(st.mtime_ns, 1100000000000000022);
}

TEST_F(Copy, TargetTakesTheSourcesOwnerWhenRoot) {
  if (!fs_test::running_as_root()) GTEST_SKIP() << "changing an owner needs root";
  std::string from = make("from", 10, 0640);
  // The owner is changed before the mode, since the opposite order could lose the set-group-id bit
  // of 02750.
  ASSERT_EQ(chown(from.c_str(), 23456, 23457), 0);
  ASSERT_EQ(chmod(from.c_str(), 02750), 0);
  std::string to = path("to");
  EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), 0), 0);
  auto st = py_stat(to);
  EXPECT_EQ(st.uid, 23456u);
  EXPECT_EQ(st.gid, 23457u);
  EXPECT_EQ(st.mode, 02750u);

  // An existing target keeps its owner under WZ_KEEP_TARGET_MODE.
  std::string kept = make("kept", 5, 0604);
  // These ids differ both from the source's and from root's, so the check shows that the owner was
  // left alone.
  ASSERT_EQ(chown(kept.c_str(), 34567, 34568), 0);
  EXPECT_EQ(wz_copy(from.c_str(), kept.c_str(), WZ_KEEP_TARGET_MODE), 0);
  st = py_stat(kept);
  EXPECT_EQ(st.uid, 34567u);
  EXPECT_EQ(st.gid, 34568u);
  EXPECT_TRUE(same_contents(from, kept));
}

TEST_F(Copy, KeepTargetModeKeepsAnExistingTargetsStatus) {
  std::string from = make("from", 5000, 0640);
  py_set_times(from, 1000000000000000011, 1100000000000000022);
  std::string to = make("to", 77, 0604, 2);
  py_set_times(to, 1200000000000000033, 1300000000000000044);

  // WZ_COPY_TIME is passed too, but for an existing target WZ_KEEP_TARGET_MODE wins and no times
  // are copied.
  EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), WZ_KEEP_TARGET_MODE | WZ_COPY_TIME | WZ_REPORT), 0);
  auto st = py_stat(to);  // before cmp reads it
  EXPECT_EQ(st.mode, 0604u);
  // The copy only writes to the target, so its access time stays as set; the modification time
  // does move, though not to the source's.
  EXPECT_EQ(st.atime_ns, 1200000000000000033);
  EXPECT_NE(st.mtime_ns, 1100000000000000022) << "no status set afterwards";
  EXPECT_TRUE(same_contents(from, to));

  // No target yet: the source's status after all.
  std::string fresh = path("fresh");
  EXPECT_EQ(wz_copy(from.c_str(), fresh.c_str(), WZ_KEEP_TARGET_MODE | WZ_COPY_TIME), 0);
  st = py_stat(fresh);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.mtime_ns, 1100000000000000022);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Copy, NoOverwrite) {
  std::string from = make("from", 300, 0640);
  std::string to = make("to", 50, 0600, 5);
  // Without WZ_REPORT the failure shows only in the result and in wz_errno.
  EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), WZ_NO_OVERWRITE), -1);
  EXPECT_EQ(wz_errno, EEXIST);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), WZ_NO_OVERWRITE | WZ_REPORT), -1);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_CANT_CREATE);
  EXPECT_EQ(messages()[0].text, with_errcode("Can't create/write to file '" + to + "'", EEXIST));
  // The target still has its own 50 bytes from seed 5, so it was refused before anything could
  // truncate it.
  EXPECT_EQ(wz_test::read_file(to), wz_test::byte_pattern(50, 5));
  EXPECT_EQ(py_stat(to).mode, 0600u);

  std::string fresh = path("fresh");
  EXPECT_EQ(wz_copy(from.c_str(), fresh.c_str(), WZ_NO_OVERWRITE), 0);
  EXPECT_TRUE(same_contents(from, fresh));
}

TEST_F(Copy, NeverOntoItself) {
  // The same file under its own name, a hard link and a symbolic link.
  std::string from = make("t.ISD", 9000, 0640);
  // Taken before any copy: opening the target with truncation would empty the source as well, and
  // a later read could not tell.
  const std::string contents = wz_test::read_file(from);
  ASSERT_EQ(link(from.c_str(), path("hard").c_str()), 0);
  // The link text is relative and resolves from the link's own directory, so it names the source
  // next to it.
  ASSERT_EQ(symlink("t.ISD", path("soft").c_str()), 0);
  // Two of the three targets have a name different from the source's, so comparing path names
  // would not be enough to detect them.
  for (const std::string& to : {from, path("hard"), path("soft")}) {
    for (wz_flags flags : {0, int{WZ_REPORT}}) {
      SCOPED_TRACE(to);
      clear_messages();
      EXPECT_EQ(wz_copy(from.c_str(), to.c_str(), flags), -1);
      EXPECT_EQ(wz_errno, EINVAL);
      EXPECT_EQ(wz_test::read_file(from), contents);
      if (flags) {
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0].text, with_errcode("Can't create/write to file '" + to + "'", EINVAL));
      } else {
        EXPECT_TRUE(messages().empty());
      }
    }
  }
}

TEST_F(Copy, OpenFailures) {
  std::string from = make("from", 10, 0640);
  std::string missing = path("missing"), nowhere = path("no/such/dir");
  struct {
    std::string from, to;
    int error;
    int message;
    std::string text;
  } cases[] = {
      {missing, path("to"), ENOENT, WZE_FILE_NOT_FOUND, "File '" + missing + "' not found"},
      {from, nowhere, ENOENT, WZE_CANT_CREATE, "Can't create/write to file '" + nowhere + "'"},
  };
  // Each case runs twice: first silently, where only the result and wz_errno tell, then with
  // WZ_REPORT for the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    clear_messages();
    EXPECT_EQ(wz_copy(c.from.c_str(), c.to.c_str(), 0), -1);
    EXPECT_EQ(wz_errno, c.error);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(wz_copy(c.from.c_str(), c.to.c_str(), WZ_REPORT), -1);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].number, c.message);
    EXPECT_EQ(messages()[0].text, with_errcode(c.text, c.error));
  }
  // The first case failed on its source, so no empty target may be left behind: the source has to
  // be opened before the target is created.
  EXPECT_FALSE(py_stat(path("to")).exists);
}

TEST_F(Copy, ReadFailureClosesBoth) {
  // A directory opens read-only but cannot be read.
  std::string to = path("to");
  // The open succeeds and the first read fails with EISDIR, which takes the copy down its
  // read-error path with both files open.
  EXPECT_EQ(wz_copy(dir_.path().c_str(), to.c_str(), WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, EISDIR);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_READ);
  EXPECT_EQ(messages()[0].text, with_errcode("Error reading file '" + dir_.path() + "'", EISDIR));
}

TEST_F(Copy, WriteFailureClosesBothAndLeavesThePartlyWrittenTarget) {
  // A file-size limit of 10000 bytes makes the third piece's write fail
  // (EFBIG; the signal the limit raises is ignored meanwhile).
  std::string from = make("from", 20000, 0640);
  std::string to = make("to", 5, 0600, 3);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, so the restore below works without root.
  limit.rlim_cur = 10000;
  // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The result and the error are saved and the limit is lifted before any check runs, because the
  // restoring calls or the test's own output could otherwise disturb them.
  int result = wz_copy(from.c_str(), to.c_str(), WZ_REPORT);
  int error = wz_errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EFBIG);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].number, WZE_WRITE);
  EXPECT_EQ(messages()[0].text, with_errcode("Error writing file '" + to + "'", EFBIG));
  // Two full pieces make 8192 bytes and the third gets 1808 more before the limit, so exactly the
  // first 10000 source bytes are in the target.
  EXPECT_EQ(wz_test::read_file(to), wz_test::byte_pattern(20000, 1).substr(0, 10000));
  EXPECT_EQ(py_stat(to).mode, 0600u) << "no status is given after a failure";
  // The descriptors are closed: checked by TearDown.
}

TEST_F(Copy, Sync) {
  std::string name = path("t.ISD");
  int fd = wz_create(name.c_str(), 0, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wz_sync(fd, WZ_REPORT), 0);
  EXPECT_EQ(wz_close(fd, 0), 0);
  // The closed descriptor: the file table calls it "UNOPENED".
  for (wz_flags flags : {0, int{WZ_FATAL}, int{WZ_REPORT}}) {
    clear_messages();
    // Cleared each round so that the EBADF of the round before cannot satisfy the check.
    wz_errno = 0;
    EXPECT_EQ(wz_sync(fd, flags), -1);
    EXPECT_EQ(wz_errno, EBADF);
    if (flags == WZ_REPORT) {
      ASSERT_EQ(messages().size(), 1u);
      EXPECT_EQ(messages()[0].number, WZE_SYNC);
      EXPECT_EQ(messages()[0].flags, 36);
      EXPECT_EQ(messages()[0].text, with_errcode("Can't sync file 'UNOPENED' to disk", EBADF));
    } else {
      EXPECT_TRUE(messages().empty());
    }
  }
  // A pipe cannot be synced; outside the table it is "UNKNOWN".
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // F_DUPFD returns the lowest free descriptor that is at least 200, which puts the pipe's read
  // end beyond the file table.
  int high = fcntl(pipe_fds[0], F_DUPFD, 200);
  ASSERT_GE(high, 200);
  clear_messages();
  EXPECT_EQ(wz_sync(high, WZ_REPORT), -1);
  EXPECT_EQ(wz_errno, EINVAL);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].text, with_errcode("Can't sync file 'UNKNOWN' to disk", EINVAL));
  // The duplicate is a descriptor of its own, so closing the pipe's two ends would not close it.
  close(high);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
