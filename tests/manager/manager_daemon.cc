#include "tests/manager/manager_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "manager/wz_md5.h"

namespace wz_test {

std::string md5_hex(std::string_view text) {
  char hex[WZ_MD5_HEX_LENGTH + 1];
  wz_md5_hex(text.data(), text.size(), hex);
  return hex;
}

int listen_on_loopback(uint16_t* port) {
  int fd = standin_listen(0, port);
  if (fd < 0) {
    perror("listening on 127.0.0.1");
    abort();
  }
  return fd;
}

uint16_t unused_loopback_port() {
  uint16_t port;
  close(listen_on_loopback(&port));
  return port;
}

ManagerDaemon::ManagerDaemon(std::string password_file, const standin_limits& limits) {
  int fd = listen_on_loopback(&port_);
  server_ = std::make_unique<standin_server>(fd, std::move(password_file),
                                             standin_observer{on_event, on_received, this}, limits);
}

ManagerDaemon::~ManagerDaemon() { server_.reset(); }

void ManagerDaemon::on_event(void* self, std::string_view text) {
  auto* daemon = static_cast<ManagerDaemon*>(self);
  std::lock_guard<std::mutex> lock(daemon->mutex_);
  daemon->transcript_.emplace_back(text);
  // Only events wake waiters; on_received does not, because wait_for looks at the transcript
  // alone.
  daemon->changed_.notify_all();
}

void ManagerDaemon::on_received(void* self, std::string_view bytes) {
  auto* daemon = static_cast<ManagerDaemon*>(self);
  std::lock_guard<std::mutex> lock(daemon->mutex_);
  daemon->received_.append(bytes);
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
  // The count covers the whole transcript, so entries recorded before the call count too and an
  // early event is not missed.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(transcript_.begin(), transcript_.end(), entry)) >= times;
  });
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  acceptor_ = std::make_unique<standin_acceptor>(listen_on_loopback(&port_), serve, this);
}

void ScriptedPeer::serve(void* self, int client) {
  static_cast<ScriptedPeer*>(self)->play(client);
  // Whatever the client still sends, until it closes.
  char buffer[4096];
  // Closing a socket with unread input can reset the connection and cost the client the end of the
  // script.
  while (recv(client, buffer, sizeof buffer, 0) > 0) {
  }
}

void ScriptedPeer::play(int client) {
  auto send_bytes = [&](const char* data, size_t size) {
    // MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE that would end
    // the test process. An empty part counts as sent.
    return size == 0 || send(client, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  };
  if (!send_bytes(script_.fast.data(), script_.fast.size())) return;
  std::string received;
  // An empty slow_after matches at once, so nothing is read here. One byte at a time keeps the
  // match from running past its end.
  for (char c; !received.ends_with(script_.slow_after) && recv(client, &c, 1, 0) == 1;) received += c;
  for (char c : script_.slow) {
    std::this_thread::sleep_for(script_.slow_gap);
    if (!send_bytes(&c, 1)) return;
  }
  switch (script_.then) {
    case Then::kClose:
      // Ends only the sending side: the client sees the end of the stream while serve can still
      // read from it.
      shutdown(client, SHUT_WR);
      break;
    case Then::kSilence:
      break;
    case Then::kEndless: {
      // Until the client has gone (or the destructor shut the socket).
      std::string block;
      while (block.size() < 65536) block += script_.filler;
      // The block is at least 65536 bytes of whole fillers; an empty filler would never fill it.
      while (send_bytes(block.data(), block.size())) {
      }
      break;
    }
  }
}

std::string scripted_greeting() { return "WZMANAGER 1 " + std::string(32, '7') + "\n"; }
std::string scripted_login() { return scripted_greeting() + "OK\n"; }

}  // namespace wz_test
