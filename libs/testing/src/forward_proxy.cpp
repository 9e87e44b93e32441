#include "kel/testing/forward_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ascii_case.hpp"
#include "connect_loopback.hpp"
#include "kel/base/fd_io.hpp"
#include "loopback_listener.hpp"
#include "send_all.hpp"

namespace kel::test {
namespace {

// The value of the head's Content-Length, 0 when it has none.
std::size_t content_length(std::string_view head) {
  std::size_t at = 0;
  // The search starts after the first line break, so the request or status line is never taken for
  // a header. The 15 below is the length of "Content-Length:", and strtoull skips the space and
  // stops at the line's end.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at);
    if (starts_with_ci(line, "Content-Length:")) return std::strtoull(line.data() + 15, nullptr, 10);
  }
  return 0;
}

// Reads from `fd` onto `buffer` until it holds one whole message (a head and
// the body its Content-Length promises); its length, or none when the peer
// went away or the proxy stops first.
std::optional<std::size_t> read_message(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  char chunk[16384];
  for (;;) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // With the blank line's break found at 40 and a Content-Length of 5, the message is 40 + 4 +
      // 5 = 49 bytes. The head is passed with its last line break, so that every header line ends
      // in one.
      const std::size_t total = head_end + 4 + content_length(std::string_view(buffer).substr(0, head_end + 2));
      if (buffer.size() >= total) return total;
    }
    // Checked after the buffer, so a message that has already arrived whole is still returned.
    if (stopping.load()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = retry_on_eintr([&] { return ::poll(&p, 1, 50); });
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Target {
  std::uint16_t port = 0;
  std::string path;  // origin form: "/x?q"
};

// "http://127.0.0.1:{port}{path}", or none.
std::optional<Target> loopback_target(std::string_view target) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const auto slash = target.find('/');
  const std::string digits(target.substr(0, slash));
  char* end = nullptr;
  const unsigned long port = std::strtoul(digits.c_str(), &end, 10);
  if (digits.empty() || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return Target{static_cast<std::uint16_t>(port),
                slash == std::string_view::npos ? std::string("/") : std::string(target.substr(slash))};
}

}  // namespace

ForwardProxy::ForwardProxy() : connections_([this](int fd, int) { serve(fd); }) {}

ForwardProxy::~ForwardProxy() = default;

std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(connections_.port()); }

std::vector<std::string> ForwardProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ForwardProxy::serve(int fd) {
  std::string from_client;
  while (auto length = read_message(fd, from_client, connections_.stopping())) {
    std::string request = from_client.substr(0, *length);
    from_client.erase(0, *length);
    const std::string line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    // "GET http://127.0.0.1:8080/x HTTP/1.1"
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    // In the example sp1 is 3 and sp2 is 27, so the target is the 23 characters from 4. A line
    // without spaces gives npos twice and thus no target.
    const auto target = sp2 > sp1 ? loopback_target(std::string_view(line).substr(sp1 + 1, sp2 - sp1 - 1)) : std::nullopt;
    const int server = target ? connect_loopback(target->port) : -1;
    if (server < 0) {
      send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    // Tracked so that the destructor of connections_ can shut this socket down too.
    connections_.track(server);
    // The request line in origin form; the proxy's own header stays here.
    std::string forwarded = line.substr(0, sp1 + 1) + target->path + line.substr(sp2) + "\r\n";
    std::string_view rest = std::string_view(request).substr(line.size() + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view header = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
      rest.remove_prefix(header.size());
      // The blank line ends the headers. The rest is copied unread, so a body line that looks like
      // a header is not dropped.
      if (header == "\r\n") {
        forwarded.append(header);
        forwarded.append(rest);  // the body
        break;
      }
      if (!starts_with_ci(header, "Proxy-Connection:")) forwarded.append(header);
    }
    std::string from_server;
    const bool answered = send_all(server, forwarded) && read_message(server, from_server, connections_.stopping()).has_value();
    connections_.close_tracked(server);
    if (!answered || !send_all(fd, from_server)) break;
  }
}

}  // namespace kel::test
