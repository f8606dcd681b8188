#include "tests/manager/manager_daemon.h"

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

ManagerDaemon::ManagerDaemon(std::string password_file) {
  int fd = listen_on_loopback(&port_);
  server_ = std::make_unique<standin_server>(fd, std::move(password_file),
                                             standin_observer{on_event, on_received, this});
}

ManagerDaemon::~ManagerDaemon() { server_.reset(); }

void ManagerDaemon::on_event(void* self, std::string_view text) {
  auto* daemon = static_cast<ManagerDaemon*>(self);
  std::lock_guard<std::mutex> lock(daemon->mutex_);
  daemon->transcript_.emplace_back(text);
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
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(transcript_.begin(), transcript_.end(), entry)) >= times;
  });
}

}  // namespace wz_test
