/*
 * Turns an error code into text, adding the number only for system errors, as in "(os error 2)".
 */
#include "kel/base/io_error.hpp"

#include <fmt/format.h>

namespace kel {

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

}  // namespace kel
