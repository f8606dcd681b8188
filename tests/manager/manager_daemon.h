// A manager daemon for the tests: it speaks the protocol of
// manager/wz_manager.h on 127.0.0.1 only, on a port the system picks, and
// serves one connection at a time from a thread of its own.
//
// Every login is checked against a password file in the format dremont
// writes ("<user>:<32 hexadecimal digits>\n" per user), read afresh for
// each login; a user it does not hold is refused.  Commands (the text
// without its final "\n"):
//   echo TEXT   one line, TEXT
//   lines N     N lines, "line 1" to "line N"
//   empty       no line
//   long N      one line of N letters, "abc...zabc..."
//   error       fails with kCommandFailed
//   drop        announces 3 lines, sends "line 1" and closes the connection
// Anything else fails with kUnknownCommand.
//
// The daemon keeps a transcript of what happened and every byte each
// client sent, so a test can see what crossed the wire.  A connection that
// sends nothing for 30 seconds is closed, so a stuck client cannot hang a
// test.
//
// Built by: tests/manager/manager_daemon.cc.  Used by:
// tests/manager/manager_test.cc, tests/kovrin/kovrin_test.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wz_test {

// The hexadecimal MD5 of text: a password file's digest.
std::string md5_hex(std::string_view text);

// A TCP socket listening on 127.0.0.1, on a port the system picks, which
// goes to *port; the test process aborts when none can be had.
int listen_on_loopback(uint16_t* port);
// A loopback port on which nothing listens (one listened on and let go).
uint16_t unused_loopback_port();

class ManagerDaemon {
 public:
  static constexpr int kAccessDenied = 2001;
  static constexpr int kCommandFailed = 2002;
  static constexpr int kUnknownCommand = 2003;

  // Serves the logins of password_file; the daemon starts listening at once.
  explicit ManagerDaemon(std::string password_file);
  ~ManagerDaemon();
  ManagerDaemon(const ManagerDaemon&) = delete;
  ManagerDaemon& operator=(const ManagerDaemon&) = delete;

  uint16_t port() const { return port_; }

  // The transcript so far, one entry per event:
  //   "login USER accepted" / "login USER refused" / "bad login LINE"
  //   "command TEXT" (TEXT as received, "\n" included)
  //   "closed"       (the connection ended)
  std::vector<std::string> transcript() const;
  // Every byte received from clients so far, connections back to back.
  std::string received() const;
  // Waits until the transcript holds `entry` `times` times; false when it
  // does not within the timeout.
  bool wait_for(const std::string& entry, size_t times, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void serve_connection(int fd);
  void note(std::string entry);

  std::string password_file_;
  uint16_t port_ = 0;  // set by listen_fd_'s initialisation, which follows
  int listen_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  int client_fd_ = -1;  // the connection being served, for the destructor's shutdown
  std::vector<std::string> transcript_;
  std::string received_;
  std::thread thread_;
};

}  // namespace wz_test
