/*
 * Gives the library's own I/O failures an error category and writes whole buffers. The write loop
 * returns errno failures and its own stalled-write error alike as std::error_code.
 */
#include "kel/platform/fd_io.hpp"

#include <unistd.h>

#include <string>

#include "kel/platform/errno_code.hpp"

namespace kel::platform {

namespace {
class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-io"; }
  std::string message(int code) const override {
    switch (static_cast<IoErrc>(code)) {
      case IoErrc::write_zero: return "failed to write whole buffer";
      case IoErrc::not_regular_file: return "not a regular file";
      case IoErrc::too_large: return "file is too large to read";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& io_category() {
  // Error categories compare by address, so there must be a single instance.
  static const IoCategory category;
  return category;
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(errno_code());
    // A zero return leaves the span unchanged, so going on could loop forever.
    if (n == 0) return std::unexpected(make_error_code(IoErrc::write_zero));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kel::platform
