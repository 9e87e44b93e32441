#pragma once
// The value with which a failing command rejects: {"code", "message"}.

#include <string>
#include <system_error>

#include "kel/json/json.hpp"

namespace kel::launcher {

struct CommandError {
  std::string code;
  std::string message;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

CommandError command_error_from_io(const std::error_code& error);
CommandError command_error_from_io(std::string message);

}  // namespace kel::launcher

template <>
struct kel::json::Record<kel::launcher::CommandError> {
  static constexpr std::string_view name = "CommandError";
  static constexpr auto fields = std::tuple{
      required("code", &kel::launcher::CommandError::code),
      required("message", &kel::launcher::CommandError::message),
  };
};
