#pragma once
// The user-facing text of a file-system or OS error, in one form everywhere:
// the system's message followed by " (os error N)".

#include <string>
#include <system_error>

#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel {

std::string io_error_text(const std::error_code& ec);
using platform::errno_code;
// Errors of our own that travel as std::error_code next to OS errors.
using platform::io_category;
using platform::IoErrc;

}  // namespace kel
