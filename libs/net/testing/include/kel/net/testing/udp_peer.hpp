#pragma once
// A plain loopback UDP socket that a test drives by hand: it plays the
// relay (or the peer) of an engine under test.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "kel/net/socket_addr.hpp"

namespace kel::net::testing {

class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(SocketAddr::v4({127, 0, 0, 1}, 0), ss);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    // Read back after the bind: the port was asked for as 0, and getsockname gives the real one.
    addr_ = *from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~UdpPeer() { ::close(fd_); }
  // The object owns fd_, and a copy would close it a second time.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const SocketAddr& addr() const { return addr_; }

  void send(const SocketAddr& to, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, ss);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  // The next datagram within the time given, with its source.
  std::optional<std::pair<SocketAddr, std::vector<std::uint8_t>>> receive(std::chrono::milliseconds within) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    // A datagram longer than 4096 bytes is cut to that, as recvfrom drops the rest; an empty one
    // comes back as an empty vector, not as nullopt.
    std::vector<std::uint8_t> buf(4096);
    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{*from_sockaddr(reinterpret_cast<sockaddr*>(&from), from_len), std::move(buf)};
  }

 private:
  int fd_ = -1;
  SocketAddr addr_;
};

}  // namespace kel::net::testing
