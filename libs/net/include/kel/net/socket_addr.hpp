#pragma once
// A UDP endpoint (IPv4 or IPv6 address and port) as a plain value, with the
// conversions to and from the socket API and its usual text form.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::net {

struct SocketAddr {
  enum class Family : std::uint8_t { v4 = 4, v6 = 6 };

  Family family = Family::v4;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4, network order
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

  bool is_v4() const { return family == Family::v4; }
  // Same family and same address bytes; ports and IPv6 extras not compared.
  bool same_ip(const SocketAddr& other) const;
  // 0.0.0.0 or ::
  bool is_unspecified() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5".
std::string to_string(const SocketAddr& addr);

// A literal socket address: "1.2.3.4:5" or "[::1]:5" (with an optional
// "%zone" number inside the brackets); nothing else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// The socket API's forms.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out);
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

}  // namespace kel::net
