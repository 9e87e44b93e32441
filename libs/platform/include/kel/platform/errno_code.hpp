#pragma once
// The calling thread's errno (or a given one) as an error code.

#include <cerrno>
#include <system_error>

namespace kel::platform {

inline std::error_code errno_code(int e = errno) { return {e, std::generic_category()}; }

}  // namespace kel::platform
