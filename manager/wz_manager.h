// The client side of the instance-manager protocol: connect and log in,
// send commands, fetch the reply lines.
//
// The protocol.  One TCP connection; every line ends in "\n"; numbers are
// decimal digits.
//
//   daemon  "WZMANAGER 1 <nonce>\n"       <nonce>: 32 lowercase hexadecimal
//                                          digits, new for every connection
//   client  "LOGIN <response> <user>\n"   <user>: the rest of the line
//   daemon  "OK\n", or "ERR <number> <text>\n" and it closes the connection
//
// then for each command:
//
//   client  "CMD <length>\n" and exactly <length> bytes: the command as
//           given (a line read from a script, normally ending in "\n")
//   daemon  "REPLY <count>\n" and <count> lines, each its text and "\n";
//           or "ERR <number> <text>\n" when the command failed
//
// A daemon that takes no more connections answers "ERR <number> <text>\n"
// in place of the greeting and closes the connection.
//
// Login is a challenge and response.  The password file the daemon checks
// holds "<user>:<digest>\n" per user, <digest> being the hexadecimal MD5 of
// the password (manager/wz_md5.h).  The client computes the same digest
// (of the empty text when it has no password) and answers with
//   <response> = hexadecimal MD5 of (<nonce> ":" <digest>),
// which the daemon recomputes from its file.  Neither the password nor its
// digest ever crosses the wire, and a response is worth nothing on another
// connection, whose nonce differs.  A user the file does not hold is
// refused, whatever the password.
//
// Handle.  wuzel_manager_init gives a handle that is not connected;
// wuzel_manager_connect connects and logs in; wuzel_manager_close closes
// the connection and frees the handle.  After every failure the handle's
// error_text and error_number tell why: a system error number with its
// text (connection refused is ECONNREFUSED, "Connection refused"), the
// daemon's own number and text from an "ERR" line, or one of
// wuzel_manager_error below.  reply_done is set while no line of the last
// reply is left to fetch: at once after a command whose reply is empty or
// failed, else when wuzel_manager_fetch_line hands over the end of the last
// line.
//
// A reply line longer than the caller's buffer arrives in pieces, one per
// wuzel_manager_fetch_line; only the piece that ends the line counts it as
// fetched (line_ended says which one does).  A line that exactly fills the
// buffer is one piece, so every piece but a line's last fills the buffer.
// A piece is bytes, not text: a NUL the daemon sent is handed over as it
// is, and fetched_length says how many bytes the piece holds.
//
// Bounds of a reply.  No reply line may be longer than WZM_LINE_MAX bytes
// (its "\n" not counted), and a reply's lines together, each with its
// "\n", no longer than WZM_REPLY_MAX bytes: the daemon that sends more
// fails the fetch that would go past the bound, and the piece that would
// is not handed over.  Since every line takes at least its "\n", no reply
// within that bound holds more than WZM_REPLY_LINES_MAX lines: a head that
// announces more fails the command at once.  All of these fail with
// WZM_ERR_PROTOCOL.
//
// Time.  With timeout_seconds (WZM_DEFAULT_TIMEOUT after init; 0: none)
// each exchange with the daemon takes at most that long as a whole: the
// connection (every address of the host together), the login (from the
// greeting to its answer), and a command with all of its reply (from the
// command sent to the end of the last reply line, the time between two
// fetches counted too).  The time is checked whenever the library waits
// or reads more from the connection, so a daemon that sends without end,
// or a little at a time, cannot stretch it.  An exchange whose time runs
// out fails with WZM_ERR_TIMEOUT.  Name resolution is not bounded.
//
// After a timeout or a reply over its bounds the handle is no longer
// connected: whatever else the daemon sends would be out of step.
//
// The library never raises SIGPIPE: a write to a connection the daemon
// closed fails with EPIPE.
//
// Built by: manager/manager.cc.  Tested by: tests/manager/manager_test.cc,
// tests/kovrin/kovrin_test.cc.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned WZM_DEFAULT_PORT = 9305;
inline constexpr char WZM_DEFAULT_HOST[] = "localhost";

// Failures that the client itself finds.
enum wuzel_manager_error : int {
  WZM_ERR_UNKNOWN_HOST = 1001,  // the host name does not resolve
  WZM_ERR_LOST = 1002,          // the daemon closed the connection
  WZM_ERR_PROTOCOL = 1003,      // the daemon sent what the protocol does not allow
  WZM_ERR_STATE = 1004,         // a call out of turn (not connected, no line to fetch, ...)
  WZM_ERR_ARGUMENT = 1005,      // a user name with a line break, a bad port or buffer
  WZM_ERR_TIMEOUT = 1006,       // the daemon took longer than the handle's timeout
};

inline constexpr size_t WZM_ERROR_TEXT_SIZE = 256;
inline constexpr size_t WZM_INPUT_SIZE = 4096;
inline constexpr size_t WZM_LINE_MAX = 65536;
inline constexpr size_t WZM_REPLY_MAX = 16 << 20;
inline constexpr size_t WZM_REPLY_LINES_MAX = WZM_REPLY_MAX;  // each line takes its "\n" at least
inline constexpr unsigned WZM_DEFAULT_TIMEOUT = 30;

struct wuzel_manager {
  char error_text[WZM_ERROR_TEXT_SIZE];  // why the last call failed; "" before any failure
  int error_number;                      // its number; 0 before any failure
  bool reply_done;                       // no line of the last reply is left to fetch
  size_t fetched_length;                 // bytes of the piece the last fetch handed over
  bool line_ended;                       // that piece ends its line
  unsigned timeout_seconds;              // the caller's: the bound of each exchange; 0: none

  // The rest is the library's.
  int fd;               // the connection (non-blocking), -1 when there is none
  bool allocated;       // the handle was allocated by wuzel_manager_init
  uint32_t lines_left;  // lines of the current reply not yet fetched to their end
  size_t line_length;   // bytes of the current reply line handed over so far
  size_t reply_left;    // bytes the current reply may still take, "\n"s included
  int64_t deadline_ms;  // when the current exchange's time runs out (CLOCK_MONOTONIC)
  size_t in_start;      // received bytes not yet consumed: in[in_start .. in_end)
  size_t in_end;
  char in[WZM_INPUT_SIZE];
};

// Sets up `handle` (or, when it is null, a newly allocated one) as not
// connected, with the default timeout.  Returns the handle, or null when
// none could be allocated.
wuzel_manager* wuzel_manager_init(wuzel_manager* handle);

// Connects to host (null: WZM_DEFAULT_HOST) on port, trying every address
// the name has, and logs in as user with password (null: no password).
// Returns the handle, or null with the error set; a failed handle stays
// not connected.
wuzel_manager* wuzel_manager_connect(wuzel_manager* handle, const char* host, const char* user,
                                     const char* password, unsigned port);

// Sends the command (length bytes, as given) and reads the reply's head.
// Returns 0, or non-zero with the error set (reply_done is then set).  Not
// allowed while lines of the previous reply are left to fetch.
int wuzel_manager_command(wuzel_manager* handle, const char* command, size_t length);

// Copies the next piece of the reply, at most size - 1 bytes without the
// "\n", with a NUL after it, into buffer (size at least 2), its length
// into fetched_length and whether it ends its line into line_ended.
// Returns 0, or non-zero with the error set.
int wuzel_manager_fetch_line(wuzel_manager* handle, char* buffer, size_t size);

// Closes the connection (when there is one) and frees a handle that
// wuzel_manager_init allocated.  Returns 0.
int wuzel_manager_close(wuzel_manager* handle);
