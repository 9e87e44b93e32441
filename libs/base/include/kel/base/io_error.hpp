#pragma once
// The user-facing text of a file-system or OS error, in one form everywhere:
// the system's message followed by " (os error N)".

#include <string>
#include <system_error>

#include "kel/platform/errno_code.hpp"

namespace kel {

std::string io_error_text(const std::error_code& ec);
using platform::errno_code;

}  // namespace kel

namespace kel {

// Errors of our own that travel as std::error_code next to OS errors.
enum class IoErrc {
  write_zero = 1,  // "failed to write whole buffer"
};
const std::error_category& io_category();
inline std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

}  // namespace kel

template <>
struct std::is_error_code_enum<kel::IoErrc> : std::true_type {};
