#include "kel/base/io_error.hpp"

#include <fmt/format.h>

namespace kel {

namespace {
class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-io"; }
  std::string message(int code) const override {
    switch (static_cast<IoErrc>(code)) {
      case IoErrc::write_zero: return "failed to write whole buffer";
    }
    return "unknown error";
  }
};
}  // namespace

const std::error_category& io_category() {
  static const IoCategory category;
  return category;
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

}  // namespace kel
