// Helpers shared by the tests: a private temporary directory, capture of a
// file descriptor's output, a log of the runtime's reported messages, and
// running an oracle command.
#pragma once

#include <string>
#include <vector>

namespace wz_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.  Tests write nowhere else.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Redirects a descriptor (stdout or stderr) into a temporary file until
// finish() or destruction; finish() restores it and returns what was
// written.  stdio buffers are flushed on both transitions.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  std::string finish();

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  bool done_ = false;
};

// One message handed to the runtime's error_handler_hook.
struct ReportedMessage {
  int number;
  std::string text;
  int flags;
};

// Records every reported message while it lives: installs itself as
// error_handler_hook and puts the previous hook back when destroyed.  One
// log at a time.
class MessageLog {
 public:
  MessageLog();
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  const std::vector<ReportedMessage>& messages() const { return messages_; }

 private:
  static int record(int number, const char* text, int flags);
  std::vector<ReportedMessage> messages_;
  int (*saved_)(int, const char*, int);
};

// Runs a shell command and returns its standard output; the exit status is
// stored in *status when given.
std::string run_command(const std::string& command, int* status = nullptr);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file (created or truncated).
void write_file(const std::string& path, const std::string& data);

// The repository root (from WZ_TEST_SOURCE_DIR, set by CTest).
std::string source_dir();

}  // namespace wz_test
