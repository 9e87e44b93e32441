#pragma once
// Key material from the kernel's random source (getrandom), for the key stores.

#include <sys/random.h>

#include <expected>
#include <span>
#include <system_error>

#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel::platform::detail {

inline std::expected<void, std::error_code> random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::getrandom(out.data(), out.size(), 0); });
    if (n < 0) return std::unexpected(errno_code());
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kel::platform::detail
