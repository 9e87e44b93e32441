#pragma once
// The loops every layer wraps around POSIX calls: a call made again while a
// signal interrupts it, and a write that puts out every byte.
// retry_on_eintr touches nothing but the call and errno, so it may run
// between fork and exec.

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace kel::platform {

// Calls `call` until it does not fail (-1) with EINTR; returns its result.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Errors of our own that travel as std::error_code next to OS errors.
enum class IoErrc {
  write_zero = 1,    // "failed to write whole buffer"
  not_regular_file,  // "not a regular file"
  too_large,         // "file is too large to read"
};
const std::error_category& io_category();
inline std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

// Writes every byte of `bytes` to `fd`: an OS error as errno, a write that
// takes nothing as IoErrc::write_zero.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes);
inline std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::as_bytes(std::span(bytes)));
}

}  // namespace kel::platform

template <>
struct std::is_error_code_enum<kel::platform::IoErrc> : std::true_type {};
