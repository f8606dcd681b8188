// A stand-in for the instance-manager daemon, for trying kovrin: the
// server side of the protocol of manager/wz_manager.h with a handful of
// made-up commands.  It is not the daemon and manages nothing.
//
// It listens on 127.0.0.1 only and serves each connection from a thread of
// its own, up to a number of them at once (standin_limits); one more is
// sent "ERR 2004 Too many connections" and closed.  Every login is checked against a password file in
// the format dremont writes ("<user>:<32 hexadecimal digits>\n" per user),
// read afresh for each login, so that a file rewritten by dremont counts
// from the next login on; a user the file does not hold is refused, and so
// is every login while the name does not lead to a readable regular file.
// Commands (the text without its final "\n"):
//   echo TEXT   one line, TEXT
//   lines N     N lines, "line 1" to "line N" (N at most 100000)
//   empty       no line
//   long N      one line of N letters, "abc...zabc..." (N at most 100000)
//   error       fails with STANDIN_ERR_COMMAND_FAILED
//   drop        announces 3 lines, sends "line 1" and closes the connection
// Anything else fails with STANDIN_ERR_UNKNOWN_COMMAND.
//
// Bounds: a client's head line (login, command head) of 4096 bytes with
// its "\n", a command of 1 MiB; each connection has its own time: a login
// not complete within the login time from the connection, or a wait for a
// byte from the client (or for room to send to it) longer than the idle
// time, ends it.  A client that has logged in and keeps sending holds its
// connection as long as it goes on, but never the others.
//
// What happens can be followed through an observer: one text per event
// ("login USER accepted", "login USER refused", "bad login LINE",
// "command TEXT" with the text as received, "closed") and every byte
// received.  Its calls come from the connections' threads, several at
// once.
//
// Built by: programs/hasvel_standin/standin_server.cc.  Tested by:
// tests/manager/standin_test.cc, tests/manager/manager_test.cc,
// tests/kovrin/kovrin_test.cc.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The error numbers of the stand-in's "ERR" lines.
inline constexpr int STANDIN_ERR_ACCESS_DENIED = 2001;
inline constexpr int STANDIN_ERR_COMMAND_FAILED = 2002;
inline constexpr int STANDIN_ERR_UNKNOWN_COMMAND = 2003;
inline constexpr int STANDIN_ERR_TOO_MANY = 2004;

// What each client may take of the stand-in.
struct standin_limits {
  unsigned connections = 16;    // served at once
  unsigned idle_seconds = 30;   // the longest wait for a byte from a client, or for room to send to it
  unsigned login_seconds = 10;  // from the connection to the end of the login line
};

// Who is told what the server does; either call may be null.
struct standin_observer {
  void (*event)(void* context, std::string_view text) = nullptr;
  void (*received)(void* context, std::string_view bytes) = nullptr;
  void* context = nullptr;
};

// Reads the whole password file into *text.  Returns 0; the system's error
// number when it cannot be opened or read; or -1 when the name leads to
// something else than a regular file, or to one over 1 MiB.  It never
// waits for a writer (a FIFO is refused at once).
int standin_read_password_file(const std::string& name, std::string* text);

// A TCP socket listening on 127.0.0.1 on port (0: one the system picks),
// whose number goes to *bound_port.  Returns the descriptor, or -1 with
// errno set.
int standin_listen(unsigned port, uint16_t* bound_port);

// Takes the connections of listen_fd (which it then owns), from a thread
// of its own, from the moment it is made until it is destroyed, and hands
// each to `serve` on a thread of the connection's own; `serve` returns
// when it is done with it, and the acceptor then closes it.  At most
// limits.connections are served at once: one more is sent `refusal` and
// closed.  Each connection gets the idle bound (limits.idle_seconds) on a
// wait to receive or send.
class standin_acceptor {
 public:
  using handler = void (*)(void* context, int fd);
  standin_acceptor(int listen_fd, handler serve, void* context, const standin_limits& limits = {},
                   std::string refusal = "");
  // Stops accepting, ends the connections being served and waits for
  // their threads.
  ~standin_acceptor();
  standin_acceptor(const standin_acceptor&) = delete;
  standin_acceptor& operator=(const standin_acceptor&) = delete;

 private:
  struct connection {
    int fd;  // -1 once `serve` has returned and it is closed: the thread is to be joined
    std::thread thread;
  };

  void run();
  void take(int fd);
  // Joins the threads of the connections that are done.
  void reap();

  int listen_fd_;
  handler serve_;
  void* context_;
  standin_limits limits_;
  std::string refusal_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<connection> connections_;  // guarded by mutex_
  std::thread thread_;
};

// The stand-in on listen_fd (which it then owns), from the moment it is
// made until it is destroyed.
class standin_server {
 public:
  standin_server(int listen_fd, std::string password_file, standin_observer observer = {},
                 const standin_limits& limits = {});

 private:
  static void serve(void* self, int fd);
  void serve_connection(int fd);
  bool login_accepted(const std::string& nonce, std::string_view response, const std::string& user) const;
  void note(const std::string& text) const;

  std::string password_file_;
  standin_observer observer_;
  unsigned login_seconds_;
  standin_acceptor acceptor_;  // last: it starts serving once the rest is set
};
