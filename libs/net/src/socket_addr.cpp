/*
 * Converts socket addresses between text, the system's sockaddr structs and one family-tagged
 * value. Address bytes stay in network order throughout, while port and flow info are held in host
 * order and swapped at the sockaddr boundary. Parsing takes numeric addresses only and looks up no
 * names.
 */
#include "kel/net/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace kel::net {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::v4;
  std::memcpy(a.ip.data(), ip.data(), 4);
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::v6;
  a.ip = ip;
  a.port = port;
  return a;
}

// Compares family and address only; port and scope are left out. IPv4 uses just the first four
// bytes of ip.
bool SocketAddr::same_ip(const SocketAddr& other) const {
  if (family != other.family) return false;
  std::size_t n = is_v4() ? 4 : 16;
  return std::memcmp(ip.data(), other.ip.data(), n) == 0;
}

bool SocketAddr::is_unspecified() const {
  std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (ip[i] != 0) return false;
  return true;
}

std::string to_string(const SocketAddr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.is_v4()) {
    ::inet_ntop(AF_INET, addr.ip.data(), text, sizeof text);
    return fmt::format("{}:{}", text, addr.port);
  }
  ::inet_ntop(AF_INET6, addr.ip.data(), text, sizeof text);
  // The scope is printed as a number, as in [fe80::1%2]:80, which parse_socket_addr reads back.
  if (addr.scope_id != 0) return fmt::format("[{}%{}]:{}", text, addr.scope_id, addr.port);
  return fmt::format("[{}]:{}", text, addr.port);
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  // Five digits at most, so 99999 is the largest value reached and the range test below settles
  // the rest.
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must reach the end of the text, so 80x is refused, as are signs and spaces.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// For [fe80::1%2]:4433 the bracket closes at 10, the host is fe80::1%2, the scope becomes 2 and
// the host is cut to fe80::1. Only numeric zones pass, so %eth0 is refused. IPv6 without brackets
// fails too, because the other branch accepts IPv4 alone.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    // Copied to a string because inet_pton needs a terminating null, which a string_view does not
    // promise.
    std::string host(text.substr(1, close - 1));
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      std::string_view zone = std::string_view(host).substr(pct + 1);
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
      if (zone.empty() || ec != std::errc{} || end != zone.data() + zone.size()) return std::nullopt;
      host.resize(pct);
    }
    auto port = parse_port(text.substr(close + 2));
    std::array<std::uint8_t, 16> ip{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) return std::nullopt;
    SocketAddr a = SocketAddr::v6(ip, *port);
    a.scope_id = scope;
    return a;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  std::array<std::uint8_t, 4> ip{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddr::v4(ip, *port);
}

// Returns the size of the struct for the family, not of the whole storage, as the length to pass
// to socket calls. The structs are built locally and copied in as bytes, which avoids aliasing
// trouble.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (addr.is_v4()) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(addr.port);
    std::memcpy(&sin.sin_addr, addr.ip.data(), 4);
    std::memcpy(&out, &sin, sizeof sin);
    return sizeof sin;
  }
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(addr.port);
  sin6.sin6_flowinfo = htonl(addr.flowinfo);
  sin6.sin6_scope_id = addr.scope_id;
  std::memcpy(&sin6.sin6_addr, addr.ip.data(), 16);
  std::memcpy(&out, &sin6, sizeof sin6);
  return sizeof sin6;
}

// Each branch checks len before copying its full struct. Null, a short length or another family
// gives nullopt.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin.sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &sin6.sin6_addr, 16);
    SocketAddr a = SocketAddr::v6(ip, ntohs(sin6.sin6_port));
    a.flowinfo = ntohl(sin6.sin6_flowinfo);
    a.scope_id = sin6.sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

}  // namespace kel::net
