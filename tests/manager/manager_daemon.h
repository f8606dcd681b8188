// The stand-in daemon (programs/hasvel_standin/standin_server.h) run inside
// a test on a port the system picks, with a record of what happened and of
// every byte each client sent, so a test can see what crossed the wire; a
// scripted peer that sends what no sound daemon would, at the pace it is
// told; and the loopback ports the tests need.
//
// Built by: tests/manager/manager_daemon.cc.  Used by:
// tests/manager/manager_test.cc, tests/manager/standin_test.cc,
// tests/kovrin/kovrin_test.cc.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "programs/hasvel_standin/standin_server.h"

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
  static constexpr int kAccessDenied = STANDIN_ERR_ACCESS_DENIED;
  static constexpr int kCommandFailed = STANDIN_ERR_COMMAND_FAILED;
  static constexpr int kUnknownCommand = STANDIN_ERR_UNKNOWN_COMMAND;

  static constexpr int kTooMany = STANDIN_ERR_TOO_MANY;

  // Serves the logins of password_file within the limits; the daemon
  // starts listening at once.
  explicit ManagerDaemon(std::string password_file, const standin_limits& limits = {});
  ~ManagerDaemon();
  ManagerDaemon(const ManagerDaemon&) = delete;
  ManagerDaemon& operator=(const ManagerDaemon&) = delete;

  uint16_t port() const { return port_; }

  // The transcript so far, one entry per event:
  //   "login USER accepted" / "login USER refused" / "bad login LINE"
  //   "command TEXT" (TEXT as received, "\n" included)
  //   "closed"       (the connection ended)
  std::vector<std::string> transcript() const;
  // Every byte received from clients so far, in the order received (the
  // bytes of connections served at the same time may alternate).
  std::string received() const;
  // Waits until the transcript holds `entry` `times` times; false when it
  // does not within the timeout.
  bool wait_for(const std::string& entry, size_t times, std::chrono::milliseconds timeout) const;

 private:
  static void on_event(void* self, std::string_view text);
  static void on_received(void* self, std::string_view bytes);

  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> transcript_;
  std::string received_;
  std::unique_ptr<standin_server> server_;  // last: stopped before the record goes
};

// A peer that plays a script to each client that connects, on a loopback
// port the system picks, without looking at what the client sends: `fast`
// at once, then `slow` one byte every slow_gap, then, as `then` says, it
// ends its side of the connection, or stays silent, or sends `filler`
// again and again without end.  With `slow_after`, the slow part waits
// until what the client sent ends with it (a command), so that its pace
// counts from there whatever delays the client.  It takes whatever the
// client sends until the client closes (or the peer is destroyed, or 30
// seconds pass without a byte).  Clients are served at the same time, each
// on its own.
class ScriptedPeer {
 public:
  enum class Then { kClose, kSilence, kEndless };
  struct Script {
    std::string fast;
    std::string slow{};
    std::chrono::milliseconds slow_gap{1000};
    Then then = Then::kClose;
    std::string filler = "a";
    std::string slow_after{};
  };

  explicit ScriptedPeer(Script script);

  unsigned port() const { return port_; }

 private:
  static void serve(void* self, int client);
  void play(int client);

  Script script_;
  uint16_t port_ = 0;
  std::unique_ptr<standin_acceptor> acceptor_;  // last: it serves at once
};

// The protocol's greeting with a fixed nonce, and the lines of a login the
// peer takes, whatever the client answers.
std::string scripted_greeting();
std::string scripted_login();

}  // namespace wz_test
