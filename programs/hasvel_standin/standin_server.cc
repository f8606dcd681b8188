/*
 * Serves a line protocol on loopback TCP: a greeting with a nonce, one login line, then commands
 * sent as a length and that many bytes, each answered before the next is read. One thread accepts,
 * and each connection taken runs serve_connection on its own thread, which then closes the
 * descriptor and marks it -1. The accepting thread joins finished threads when a later connection
 * arrives; the destructor joins the rest. The connection list and the stopping flag are shared
 * under one mutex, and stopping shuts the sockets down to wake blocked calls.
 */
#include "programs/hasvel_standin/standin_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "manager/wz_md5.h"

namespace {

constexpr size_t kLineMax = 4096;             // longest head line taken from a client
constexpr size_t kCommandMax = 1 << 20;       // longest command taken
constexpr size_t kPasswordFileMax = 1 << 20;  // a larger password file admits nobody
constexpr uint64_t kCountMax = 100000;        // most lines "lines N" and letters "long N" make
constexpr int kBacklog = 64;                  // connections the kernel holds until they are taken

// Upper-case digits are refused, in the file's digests and in login responses alike.
bool is_hex32(std::string_view text) {
  return text.size() == WZ_MD5_HEX_LENGTH && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The whole text must be digits: "12x", "-1", an empty text and a number too big for 64 bits all
// fail. The limit itself passes. *value may be changed even on failure, so it counts only after
// true.
bool parse_count(std::string_view text, uint64_t limit, uint64_t* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && *value <= limit;
}

std::string md5_hex(std::string_view text) {
  char hex[WZ_MD5_HEX_LENGTH + 1];
  wz_md5_hex(text.data(), text.size(), hex);
  return hex;
}

// 32 hexadecimal digits of fresh random bytes; empty when the system has
// none to give.
std::string fresh_nonce() {
  unsigned char bytes[16];
  // getrandom may return fewer bytes than asked for, so the rest is fetched until all 16 are
  // there.
  for (size_t got = 0; got < sizeof bytes;) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  std::string nonce;
  char pair[3];
  for (unsigned char b : bytes) {
    // The padding keeps the nonce at 32 digits: byte 10 gives "0a", not "a".
    snprintf(pair, sizeof pair, "%02x", b);
    nonce += pair;
  }
  return nonce;
}

// Repeats until the kernel has taken everything, as one send may take only a part. MSG_NOSIGNAL
// turns a client that has gone into an error instead of a SIGPIPE that would end the process. An
// expired send timeout also returns false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::string error_line(int number, std::string_view text) {
  return "ERR " + std::to_string(number) + " " + std::string(text) + "\n";
}

// The reply to one command, the text without its final "\n".
std::string reply_to(std::string_view command, bool* drop) {
  uint64_t n;
  if (command.starts_with("echo ")) return "REPLY 1\n" + std::string(command.substr(5)) + "\n";
  if (command == "empty") return "REPLY 0\n";
  if (command.starts_with("lines ") && parse_count(command.substr(6), kCountMax, &n)) {
    std::string reply = "REPLY " + std::to_string(n) + "\n";
    for (uint64_t i = 1; i <= n; i++) reply += "line " + std::to_string(i) + "\n";
    return reply;
  }
  if (command.starts_with("long ") && parse_count(command.substr(5), kCountMax, &n)) {
    std::string reply = "REPLY 1\n";
    for (uint64_t i = 0; i < n; i++) reply += static_cast<char>('a' + i % 26);
    return reply + "\n";
  }
  if (command == "error") return error_line(STANDIN_ERR_COMMAND_FAILED, "The command failed as asked");
  if (command == "drop") {
    *drop = true;
    return "REPLY 3\nline 1\n";
  }
  return error_line(STANDIN_ERR_UNKNOWN_COMMAND, "Unknown command");
}

}  // namespace

int standin_read_password_file(const std::string& name, std::string* text) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type is then checked on the
  // open descriptor, so the file checked is the file read.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat status;
  int result = fstat(fd, &status) ? errno : S_ISREG(status.st_mode) ? 0 : -1;
  char buffer[4096];
  while (result == 0) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result = got < 0 ? errno : 0;
      break;
    }
    text->append(buffer, static_cast<size_t>(got));
    // Tested after each piece, so at most one buffer is read past the limit. The text is appended
    // to and may hold a part on failure: callers pass an empty string and use it only after 0.
    if (text->size() > kPasswordFileMax) result = -1;
  }
  close(fd);
  return result;
}

int standin_listen(unsigned port, uint16_t* bound_port) {
  // Must come before the cast to 16 bits, which would turn 65536 into 0 and let the system pick a
  // port.
  if (port > 65535) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname overwrites the address with the one really bound, which is how the port chosen for
  // 0 becomes known.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) || listen(fd, kBacklog) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) {
    // close may change errno, which the caller reports.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

standin_acceptor::standin_acceptor(int listen_fd, handler serve, void* context, const standin_limits& limits,
                                   std::string refusal)
    : listen_fd_(listen_fd), serve_(serve), context_(context), limits_(limits), refusal_(std::move(refusal)) {
  thread_ = std::thread([this] { run(); });
}

standin_acceptor::~standin_acceptor() {
  {
    // The flag is set before the shutdown, so that run finds it when accept4 fails. The lock is
    // released before the joins, because the threads need it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    for (connection& c : connections_)
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
  }
  thread_.join();
  // No connection is added any more; each ends at once.
  for (connection& c : connections_) c.thread.join();
  // Closed only after the join, so that run cannot call accept4 on a number that has been reused.
  close(listen_fd_);
}

void standin_acceptor::run() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;  // shut down by the destructor
      }
      usleep(100000);  // out of descriptors or memory for a moment
      continue;
    }
    // Finished connections leave the list first, so they do not count against the limit for this
    // one.
    reap();
    take(fd);
  }
}

// The lock is held throughout. The destructor therefore either finds the connection in the list or
// has already set stopping_, and a thread that finishes at once waits to mark its end until
// c.thread is assigned.
void standin_acceptor::take(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopping_ && connections_.size() < limits_.connections) {
    // A timeout of 0 means no bound to the socket, so idle_seconds = 0 lets waits last without
    // end.
    timeval idle{static_cast<time_t>(limits_.idle_seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    // The thread keeps a reference to this element; a list leaves it valid while others are added
    // or removed.
    connection& c = connections_.emplace_back();
    c.fd = fd;
    try {
      c.thread = std::thread([this, &c] {
        serve_(context_, c.fd);
        // Closed at once, for the client to see the end; under the lock,
        // so that the destructor never shuts a descriptor that is no
        // longer this connection's.
        std::lock_guard<std::mutex> done(mutex_);
        close(c.fd);
        c.fd = -1;
      });
      return;
    } catch (const std::system_error&) {
      connections_.pop_back();  // no thread to be had: refused as when too many
    }
  }
  // Said without waiting: a client that does not read it loses nothing
  // else.
  if (!stopping_) send(fd, refusal_.data(), refusal_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void standin_acceptor::reap() {
  std::list<connection> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto c = connections_.begin(); c != connections_.end();) {
      // Taken before the splice, which moves the node to the other list, where stepping on from it
      // would go astray. The joins follow once the lock is released.
      auto next = std::next(c);
      if (c->fd < 0) done.splice(done.end(), connections_, c);
      c = next;
    }
  }
  for (connection& c : done) c.thread.join();
}

// As the last member, acceptor_ is also destroyed first: its threads are joined while the password
// file's name and the observer still exist.
standin_server::standin_server(int listen_fd, std::string password_file, standin_observer observer,
                               const standin_limits& limits)
    : password_file_(std::move(password_file)),
      observer_(observer),
      login_seconds_(limits.login_seconds),
      acceptor_(listen_fd, serve, this, limits,
                error_line(STANDIN_ERR_TOO_MANY, "Too many connections")) {}

void standin_server::note(const std::string& text) const {
  if (observer_.event) observer_.event(observer_.context, text);
}

// The observer hears "closed" just before the acceptor closes the descriptor. A connection refused
// as one too many never comes here and makes no event.
void standin_server::serve(void* self, int fd) {
  auto* server = static_cast<standin_server*>(self);
  server->serve_connection(fd);
  server->note("closed");
}

// The expected response is the MD5 of the nonce, ":" and the stored digest, so a response fits
// only the greeting it answers. If a user has several entries, one that matches is enough.
bool standin_server::login_accepted(const std::string& nonce, std::string_view response,
                                    const std::string& user) const {
  std::string text;
  if (standin_read_password_file(password_file_, &text)) return false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without "\n" counts too; start then passes the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string_view entry(text.data() + start, end - start);
    start = end + 1;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.substr(0, colon) != user) continue;
    std::string_view digest = entry.substr(colon + 1);
    if (is_hex32(digest) && md5_hex(nonce + ":" + std::string(digest)) == response) return true;
  }
  return false;
}

void standin_server::serve_connection(int fd) {
  std::string input;  // received and not yet consumed
  // Until the login line is in, no wait goes past the login's deadline;
  // the idle bound on each wait is the socket's.
  const auto login_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(login_seconds_);
  bool logging_in = true;
  // Receives until `input` holds `want` bytes; false at the end of the
  // connection.
  auto receive = [&](size_t want) {
    char buffer[4096];
    while (input.size() < want) {
      if (logging_in) {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms rather than 0, which would end
        // the login early. An interrupted poll comes back here and waits only for what remains.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(login_deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        int rc = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
      }
      // May bring more than was wanted; the surplus stays in input for the next line or command.
      // An expired idle timeout shows as an error and ends the connection.
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      input.append(buffer, static_cast<size_t>(got));
      if (observer_.received) observer_.received(observer_.context, {buffer, static_cast<size_t>(got)});
    }
    return true;
  };
  // One line without its "\n"; false at the end or past kLineMax.
  auto read_line = [&](std::string* line) {
    size_t newline;
    while ((newline = input.find('\n')) == std::string::npos) {
      if (input.size() >= kLineMax || !receive(input.size() + 1)) return false;
    }
    *line = input.substr(0, newline);
    input.erase(0, newline + 1);
    return true;
  };

  std::string nonce = fresh_nonce();
  if (nonce.empty() || !send_all(fd, "WZMANAGER 1 " + nonce + "\n")) return;
  std::string line;
  if (!read_line(&line)) return;
  // Lifts the deadline, which would otherwise cut off the session login_seconds after it began.
  logging_in = false;
  std::string_view login(line);
  // "LOGIN " takes 6 characters, the response 32 and the space 1, so the size test for 39 must
  // come before index 38 is read. A line of exactly 39 names an empty user.
  if (!login.starts_with("LOGIN ") || login.size() < 6 + WZ_MD5_HEX_LENGTH + 1 ||
      !is_hex32(login.substr(6, WZ_MD5_HEX_LENGTH)) || login[6 + WZ_MD5_HEX_LENGTH] != ' ') {
    note("bad login " + line);
    send_all(fd, error_line(STANDIN_ERR_ACCESS_DENIED, "Malformed login"));
    return;
  }
  std::string user(login.substr(6 + WZ_MD5_HEX_LENGTH + 1));
  bool accepted = login_accepted(nonce, login.substr(6, WZ_MD5_HEX_LENGTH), user);
  note("login " + user + (accepted ? " accepted" : " refused"));
  if (!accepted) {
    send_all(fd, error_line(STANDIN_ERR_ACCESS_DENIED, "Access denied for user '" + user + "'"));
    return;
  }
  if (!send_all(fd, "OK\n")) return;

  while (read_line(&line)) {
    uint64_t length;
    // A bad head ends the connection, since without a length the start of the next head is
    // unknown. An unknown command has a known length and only gets an error line.
    if (!line.starts_with("CMD ") || !parse_count(std::string_view(line).substr(4), kCommandMax, &length)) {
      send_all(fd, error_line(STANDIN_ERR_UNKNOWN_COMMAND, "Malformed command head"));
      return;
    }
    // For "CMD 5\nempty" this waits until the 5 bytes after the head are in. A length of 0 returns
    // at once and gives an empty, unknown command.
    if (!receive(length)) return;
    std::string command = input.substr(0, length);
    input.erase(0, length);
    note("command " + command);
    std::string_view text(command);
    if (text.ends_with('\n')) text.remove_suffix(1);
    bool drop = false;
    // The reply goes out before drop is looked at, so the client gets the shortened answer and
    // then the end.
    if (!send_all(fd, reply_to(text, &drop)) || drop) return;
  }
}
