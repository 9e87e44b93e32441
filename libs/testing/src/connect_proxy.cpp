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
  // The whole rest must be a number from 1 to 65535: "4433x" leaves end at the x and gives 0, and
  // so does an empty port.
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
      // A hang-up or an error also goes to recv, whose result of 0 or -1 then ends the tunnel.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy() : connections_([this](int fd, int) { serve(fd); }) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(connections_.port()); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && !connections_.stopping().load()) {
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
      connections_.track(server);
      pump(fd, server, connections_.stopping());
    }
    // This also closes a server socket that was not tracked because one of the two sends failed.
    connections_.close_tracked(server);
  }
}

}  // namespace kel::test
