#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "manager/wz_manager.h"
#include "manager/wz_md5.h"

namespace {

// Longest greeting, login answer or reply head the client accepts, "\n"
// included; an "ERR" line's text is cut to the error text's size.
constexpr size_t kStatusLineMax = 1024;
constexpr std::string_view kGreeting = "WZMANAGER 1 ";

int set_error(wuzel_manager* m, int number, const char* format, ...) __attribute__((format(printf, 3, 4)));

int set_error(wuzel_manager* m, int number, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(m->error_text, sizeof m->error_text, format, args);
  va_end(args);
  m->error_number = number;
  return -1;
}

int set_system_error(wuzel_manager* m, int number) {
  char text[WZM_ERROR_TEXT_SIZE];
  return set_error(m, number, "%s", strerror_r(number, text, sizeof text));
}

void disconnect(wuzel_manager* m) {
  if (m->fd >= 0) close(m->fd);
  m->fd = -1;
  m->in_start = m->in_end = 0;
  m->lines_left = 0;
  m->line_length = 0;
  m->reply_left = 0;
  m->reply_done = true;
}

// Fails the connection: it is closed, for what the daemon sends after
// this point would be taken out of step.  Returns -1, as set_error.
int give_up(wuzel_manager* m) {
  disconnect(m);
  return -1;
}

int64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Starts an exchange: the connection, the login, or a command with its
// reply.  Every wait and read until the next start counts against it.
void start_exchange(wuzel_manager* m) {
  m->deadline_ms = now_ms() + static_cast<int64_t>(m->timeout_seconds) * 1000;
}

// What the current exchange may still take, in milliseconds; -1 without a
// timeout.  0 once the time has run out: it is then failed with
// WZM_ERR_TIMEOUT (`doing` says what was waited for) and the connection
// given up.  A process that was stopped, or not scheduled in time, finds
// its time spent when it goes on.
int64_t time_left(wuzel_manager* m, const char* doing) {
  if (!m->timeout_seconds) return -1;
  int64_t left = m->deadline_ms - now_ms();
  if (left > 0) return left;
  unsigned s = m->timeout_seconds;
  set_error(m, WZM_ERR_TIMEOUT, "Timed out after %u second%s %s Wuzel manager", s, s == 1 ? "" : "s", doing);
  give_up(m);
  return 0;
}

// Waits until the connection is ready for `events`, out of what the
// current exchange has left.  0, or -1 with the error set.
int wait_ready(wuzel_manager* m, short events, const char* doing) {
  for (;;) {
    int64_t left = time_left(m, doing);
    if (left == 0) return -1;
    pollfd ready{m->fd, events, 0};
    int rc = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (rc > 0) return 0;
    if (rc < 0 && errno != EINTR) return set_system_error(m, errno);
  }
}

// Sends the pieces as one stream, in as few packets as the kernel makes of
// them (a head sent apart from its body would wait for the peer's
// acknowledgement).
template <size_t N>
int send_all(wuzel_manager* m, const std::string_view (&pieces)[N]) {
  iovec parts[N];
  for (size_t i = 0; i < N; i++) parts[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  for (size_t first = 0; first < N;) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = N - first;
    ssize_t sent = sendmsg(m->fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return set_system_error(m, errno);
      if (wait_ready(m, POLLOUT, "sending to")) return -1;
      continue;
    }
    size_t done = static_cast<size_t>(sent);
    for (; first < N && done >= parts[first].iov_len; first++) done -= parts[first].iov_len;
    if (first < N) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return 0;
}

// Makes sure at least one received byte waits in the input buffer, out
// of what the current exchange has left: the time is checked before each
// read, even when bytes are there to be read, so that a daemon that never
// stops sending is no longer listened to once it is spent.
int fill(wuzel_manager* m) {
  if (m->in_start < m->in_end) return 0;
  m->in_start = m->in_end = 0;
  for (;;) {
    if (time_left(m, "waiting for") == 0) return -1;
    ssize_t got = recv(m->fd, m->in, sizeof m->in, 0);
    if (got > 0) {
      m->in_end = static_cast<size_t>(got);
      return 0;
    }
    if (got == 0) return set_error(m, WZM_ERR_LOST, "Lost connection to Wuzel manager");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return set_system_error(m, errno);
    if (wait_ready(m, POLLIN, "waiting for")) return -1;
  }
}

// Reads one status line into line (NUL-terminated, without its "\n").
int read_status_line(wuzel_manager* m, char (&line)[kStatusLineMax]) {
  size_t length = 0;
  for (;;) {
    if (fill(m)) return -1;
    char c = m->in[m->in_start++];
    if (c == '\n') break;
    if (length + 1 >= kStatusLineMax) return set_error(m, WZM_ERR_PROTOCOL, "Wuzel manager sent too long a line");
    line[length++] = c;
  }
  line[length] = 0;
  return 0;
}

// Parses the whole of text as a decimal number no bigger than limit.
bool parse_number(std::string_view text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value <= limit;
}

// Takes an "ERR <number> <text>" line as the error; anything else but the
// expected line is a protocol error.
int answer_error(wuzel_manager* m, std::string_view line) {
  constexpr std::string_view kErr = "ERR ";
  if (line.starts_with(kErr)) {
    std::string_view rest = line.substr(kErr.size());
    size_t blank = rest.find(' ');
    uint64_t number;
    if (blank != std::string_view::npos && parse_number(rest.substr(0, blank), INT32_MAX, &number)) {
      std::string_view text = rest.substr(blank + 1);
      return set_error(m, static_cast<int>(number), "%.*s", static_cast<int>(text.size()), text.data());
    }
  }
  return set_error(m, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected line");
}

// Connects to the first address of host that takes the connection.
int open_connection(wuzel_manager* m, const char* host, unsigned port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char service[16];
  snprintf(service, sizeof service, "%u", port);
  addrinfo* addresses = nullptr;
  if (int rc = getaddrinfo(host, service, &hints, &addresses))
    return set_error(m, WZM_ERR_UNKNOWN_HOST, "Unknown host '%s' (%s)", host, gai_strerror(rc));
  int last_errno = ECONNREFUSED;
  start_exchange(m);
  for (addrinfo* a = addresses; a && m->fd < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int error = connect(fd, a->ai_addr, a->ai_addrlen) ? errno : 0;
    if (error == EINPROGRESS) {
      // The connection is made in the background: its end makes the
      // socket writable, and the socket's error says how it ended.
      m->fd = fd;
      int waited = wait_ready(m, POLLOUT, "connecting to");
      if (m->fd < 0) {
        // The time ran out; the wait closed the socket.
        freeaddrinfo(addresses);
        return -1;
      }
      m->fd = -1;
      socklen_t length = sizeof error;
      if (waited)
        error = m->error_number;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length))
        error = errno;
    }
    if (error == 0) {
      m->fd = fd;
    } else {
      last_errno = error;
      close(fd);
    }
  }
  freeaddrinfo(addresses);
  return m->fd >= 0 ? 0 : set_system_error(m, last_errno);
}

// Answers the greeting's challenge for user with the password's digest.
int log_in(wuzel_manager* m, const char* user, const char* password) {
  char line[kStatusLineMax];
  start_exchange(m);
  if (read_status_line(m, line)) return -1;
  std::string_view greeting(line);
  // A daemon that takes no more connections says why instead.
  if (greeting.starts_with("ERR ")) return answer_error(m, greeting);
  std::string_view nonce = greeting.substr(std::min(greeting.size(), kGreeting.size()));
  if (!greeting.starts_with(kGreeting) || nonce.size() != WZ_MD5_HEX_LENGTH ||
      nonce.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return set_error(m, WZM_ERR_PROTOCOL, "Wuzel manager sent an unexpected greeting");

  // nonce ":" digest, then its digest is the response.
  char challenge[WZ_MD5_HEX_LENGTH + 1 + WZ_MD5_HEX_LENGTH + 1];
  memcpy(challenge, nonce.data(), WZ_MD5_HEX_LENGTH);
  challenge[WZ_MD5_HEX_LENGTH] = ':';
  wz_md5_hex(password ? password : "", password ? strlen(password) : 0, challenge + WZ_MD5_HEX_LENGTH + 1);
  char response[WZ_MD5_HEX_LENGTH + 1];
  wz_md5_hex(challenge, sizeof challenge - 1, response);
  explicit_bzero(challenge, sizeof challenge);

  if (send_all(m, {"LOGIN ", {response, WZ_MD5_HEX_LENGTH}, " ", user, "\n"}) || read_status_line(m, line))
    return -1;
  return std::string_view(line) == "OK" ? 0 : answer_error(m, line);
}

}  // namespace

wuzel_manager* wuzel_manager_init(wuzel_manager* handle) {
  bool allocated = !handle;
  if (allocated && !(handle = static_cast<wuzel_manager*>(malloc(sizeof *handle)))) return nullptr;
  handle->error_text[0] = 0;
  handle->error_number = 0;
  handle->fetched_length = 0;
  handle->line_ended = false;
  handle->timeout_seconds = WZM_DEFAULT_TIMEOUT;
  handle->allocated = allocated;
  handle->fd = -1;
  disconnect(handle);
  return handle;
}

wuzel_manager* wuzel_manager_connect(wuzel_manager* m, const char* host, const char* user, const char* password,
                                     unsigned port) {
  if (m->fd >= 0) {
    set_error(m, WZM_ERR_STATE, "Already connected to Wuzel manager");
    return nullptr;
  }
  if (!host) host = WZM_DEFAULT_HOST;
  if (!user || strchr(user, '\n')) {
    set_error(m, WZM_ERR_ARGUMENT, "The user name must be given, without a line break");
    return nullptr;
  }
  if (port == 0 || port > 65535) {
    set_error(m, WZM_ERR_ARGUMENT, "Port %u is out of range", port);
    return nullptr;
  }
  if (open_connection(m, host, port) || log_in(m, user, password)) {
    disconnect(m);
    return nullptr;
  }
  return m;
}

int wuzel_manager_command(wuzel_manager* m, const char* command, size_t length) {
  if (m->fd < 0) return set_error(m, WZM_ERR_STATE, "Not connected to Wuzel manager");
  if (!m->reply_done) return set_error(m, WZM_ERR_STATE, "Lines of the last reply are left to fetch");
  char head[32];
  int head_length = snprintf(head, sizeof head, "CMD %zu\n", length);
  char line[kStatusLineMax];
  start_exchange(m);
  if (send_all(m, {{head, static_cast<size_t>(head_length)}, {command, length}}) || read_status_line(m, line))
    return -1;
  constexpr std::string_view kReply = "REPLY ";
  std::string_view answer(line);
  uint64_t count;
  if (!answer.starts_with(kReply) || !parse_number(answer.substr(kReply.size()), UINT32_MAX, &count))
    return answer_error(m, answer);
  if (count > WZM_REPLY_LINES_MAX) {
    set_error(m, WZM_ERR_PROTOCOL, "Wuzel manager announced a reply of more than %zu lines", WZM_REPLY_LINES_MAX);
    return give_up(m);
  }
  m->lines_left = static_cast<uint32_t>(count);
  m->reply_left = WZM_REPLY_MAX;
  m->reply_done = count == 0;
  return 0;
}

int wuzel_manager_fetch_line(wuzel_manager* m, char* buffer, size_t size) {
  if (m->fd < 0) return set_error(m, WZM_ERR_STATE, "Not connected to Wuzel manager");
  if (m->reply_done) return set_error(m, WZM_ERR_STATE, "No reply line is left to fetch");
  if (size < 2) return set_error(m, WZM_ERR_ARGUMENT, "A reply line needs a buffer of 2 bytes or more");
  size_t length = 0;
  bool line_ends = false;
  m->fetched_length = 0;
  m->line_ended = false;
  // What the line's text may still take of the reply: all that is left
  // but its "\n", for which there must be room too.
  const bool newline_fits = m->reply_left > 0;
  const size_t reply_room = newline_fits ? m->reply_left - 1 : 0;
  while (!line_ends) {
    if (fill(m)) return -1;
    size_t room = std::min({size - 1 - length, WZM_LINE_MAX - m->line_length - length, reply_room - length});
    if (room == 0) {
      // The piece is full, or the line or the reply is as long as it may
      // be: the line ends here only when the "\n" comes next.
      line_ends = m->in[m->in_start] == '\n' && newline_fits;
      if (line_ends) {
        m->in_start++;
      } else if (length == reply_room) {
        set_error(m, WZM_ERR_PROTOCOL, "Wuzel manager sent a reply longer than %zu bytes", WZM_REPLY_MAX);
        return give_up(m);
      } else if (m->line_length + length == WZM_LINE_MAX) {
        set_error(m, WZM_ERR_PROTOCOL, "Wuzel manager sent a reply line longer than %zu bytes", WZM_LINE_MAX);
        return give_up(m);
      }
      break;
    }
    const char* start = m->in + m->in_start;
    size_t available = std::min(m->in_end - m->in_start, room);
    const char* newline = static_cast<const char*>(memchr(start, '\n', available));
    size_t take = newline ? static_cast<size_t>(newline - start) : available;
    memcpy(buffer + length, start, take);
    length += take;
    m->in_start += take + (newline ? 1 : 0);
    line_ends = newline != nullptr;
  }
  buffer[length] = 0;
  m->fetched_length = length;
  m->line_ended = line_ends;
  m->line_length = line_ends ? 0 : m->line_length + length;
  m->reply_left -= length + (line_ends ? 1 : 0);
  if (line_ends && --m->lines_left == 0) m->reply_done = true;
  return 0;
}

int wuzel_manager_close(wuzel_manager* m) {
  if (!m) return 0;
  disconnect(m);
  if (m->allocated) free(m);
  return 0;
}
