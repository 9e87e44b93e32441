#include "kel/testing/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "connect_loopback.hpp"
#include "kel/base/fd_io.hpp"
#include "loopback_listener.hpp"
#include "send_all.hpp"

namespace kel::test {
namespace {

// The port of a CONNECT target on loopback ("127.0.0.1:4433"), or 0.
std::uint16_t loopback_port(std::string_view target) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!target.starts_with(kHost)) return 0;
  const std::string digits(target.substr(kHost.size()));
  char* end = nullptr;
  const unsigned long port = std::strtoul(digits.c_str(), &end, 10);
  return !digits.empty() && *end == '\0' && port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

// Passes bytes both ways until either side closes or the proxy stops.
void pump(int client, int server, const std::atomic<bool>& stopping) {
  char buffer[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stopping.load()) {
    const int ready = retry_on_eintr([&] { return ::poll(fds, 2, 50); });
    if (ready < 0) return;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy() {
  const LoopbackListener listener = listen_on_loopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !stopping_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
  }
  // "CONNECT host:port HTTP/1.1"
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  const bool connect = line.starts_with("CONNECT ") && sp2 > sp1;
  const std::uint16_t port = connect ? loopback_port(std::string_view(line).substr(sp1 + 1, sp2 - sp1 - 1)) : 0;
  const int server = port != 0 ? connect_loopback(port) : -1;
  if (server < 0) {
    send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  } else {
    ++tunnels_;
    // Bytes the client sent after its CONNECT head belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (send_all(fd, "HTTP/1.1 200 Connection established\r\nProxy-Agent: kel-test\r\n\r\n") &&
        send_all(server, early)) {
      {
        std::lock_guard lock(mutex_);
        open_fds_.push_back(server);
      }
      pump(fd, server, stopping_);
      std::lock_guard lock(mutex_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), server), open_fds_.end());
    }
    ::close(server);
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace kel::test
