#pragma once
// Sends every byte on a socket. MSG_NOSIGNAL: a peer that has gone is a
// failed send, not a SIGPIPE that ends the test.

#include <sys/socket.h>

#include <string_view>

#include "kel/base/fd_io.hpp"

namespace kel::test {

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kel::test
