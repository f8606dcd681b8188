#include "tests/manager/manager_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "manager/wz_md5.h"

namespace wz_test {
namespace {

constexpr size_t kLineMax = 4096;           // longest head line taken from a client
constexpr size_t kCommandMax = 1 << 20;     // longest command taken
constexpr uint64_t kLinesMax = 100000;      // most lines "lines N" and letters "long N" make
constexpr time_t kIdleSeconds = 30;

bool is_hex32(std::string_view text) {
  return text.size() == WZ_MD5_HEX_LENGTH && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool parse_count(std::string_view text, uint64_t limit, uint64_t* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && *value <= limit;
}

std::string fresh_nonce() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string nonce;
  char pair[3];
  for (unsigned char b : bytes) {
    snprintf(pair, sizeof pair, "%02x", b);
    nonce += pair;
  }
  return nonce;
}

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
  if (command.starts_with("lines ") && parse_count(command.substr(6), kLinesMax, &n)) {
    std::string reply = "REPLY " + std::to_string(n) + "\n";
    for (uint64_t i = 1; i <= n; i++) reply += "line " + std::to_string(i) + "\n";
    return reply;
  }
  if (command.starts_with("long ") && parse_count(command.substr(5), kLinesMax, &n)) {
    std::string reply = "REPLY 1\n";
    for (uint64_t i = 0; i < n; i++) reply += static_cast<char>('a' + i % 26);
    return reply + "\n";
  }
  if (command == "error") return error_line(ManagerDaemon::kCommandFailed, "The command failed as asked");
  if (command == "drop") {
    *drop = true;
    return "REPLY 3\nline 1\n";
  }
  return error_line(ManagerDaemon::kUnknownCommand, "Unknown command");
}

}  // namespace

std::string md5_hex(std::string_view text) {
  char hex[WZ_MD5_HEX_LENGTH + 1];
  wz_md5_hex(text.data(), text.size(), hex);
  return hex;
}

int listen_on_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) || listen(fd, 4) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) {
    perror("listening on 127.0.0.1");
    abort();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

uint16_t unused_loopback_port() {
  uint16_t port;
  close(listen_on_loopback(&port));
  return port;
}

ManagerDaemon::ManagerDaemon(std::string password_file)
    : password_file_(std::move(password_file)), listen_fd_(listen_on_loopback(&port_)) {
  thread_ = std::thread([this] { serve(); });
}

ManagerDaemon::~ManagerDaemon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (client_fd_ >= 0) shutdown(client_fd_, SHUT_RDWR);
  }
  thread_.join();
  close(listen_fd_);
}

std::vector<std::string> ManagerDaemon::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

std::string ManagerDaemon::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool ManagerDaemon::wait_for(const std::string& entry, size_t times, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(transcript_.begin(), transcript_.end(), entry)) >= times;
  });
}

void ManagerDaemon::note(std::string entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  transcript_.push_back(std::move(entry));
  changed_.notify_all();
}

void ManagerDaemon::serve() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by the destructor
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      client_fd_ = fd;
    }
    timeval idle{kIdleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    serve_connection(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client_fd_ = -1;
    }
    close(fd);
    note("closed");
  }
}

void ManagerDaemon::serve_connection(int fd) {
  std::string input;  // received and not yet consumed
  // Receives until `input` holds `want` bytes; false at the end of the
  // connection.
  auto receive = [&](size_t want) {
    char buffer[4096];
    while (input.size() < want) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      input.append(buffer, static_cast<size_t>(got));
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, static_cast<size_t>(got));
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
  if (!send_all(fd, "WZMANAGER 1 " + nonce + "\n")) return;
  std::string line;
  if (!read_line(&line)) return;
  std::string_view login(line);
  if (!login.starts_with("LOGIN ") || login.size() < 6 + WZ_MD5_HEX_LENGTH + 1 ||
      !is_hex32(login.substr(6, WZ_MD5_HEX_LENGTH)) || login[6 + WZ_MD5_HEX_LENGTH] != ' ') {
    note("bad login " + line);
    send_all(fd, error_line(kAccessDenied, "Malformed login"));
    return;
  }
  std::string_view response = login.substr(6, WZ_MD5_HEX_LENGTH);
  std::string user(login.substr(6 + WZ_MD5_HEX_LENGTH + 1));
  bool accepted = false;
  std::ifstream file(password_file_);
  for (std::string entry; !accepted && std::getline(file, entry);) {
    size_t colon = entry.find(':');
    if (colon == std::string::npos || entry.substr(0, colon) != user) continue;
    std::string digest = entry.substr(colon + 1);
    accepted = is_hex32(digest) && md5_hex(nonce + ":" + digest) == response;
  }
  note("login " + user + (accepted ? " accepted" : " refused"));
  if (!accepted) {
    send_all(fd, error_line(kAccessDenied, "Access denied for user '" + user + "'"));
    return;
  }
  if (!send_all(fd, "OK\n")) return;

  while (read_line(&line)) {
    uint64_t length;
    if (!line.starts_with("CMD ") || !parse_count(std::string_view(line).substr(4), kCommandMax, &length)) {
      send_all(fd, error_line(kUnknownCommand, "Malformed command head"));
      return;
    }
    if (!receive(length)) return;
    std::string command = input.substr(0, length);
    input.erase(0, length);
    note("command " + command);
    std::string_view text(command);
    if (text.ends_with('\n')) text.remove_suffix(1);
    bool drop = false;
    if (!send_all(fd, reply_to(text, &drop)) || drop) return;
  }
}

}  // namespace wz_test
