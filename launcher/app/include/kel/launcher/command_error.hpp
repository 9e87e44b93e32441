#pragma once
// The value with which a failing command rejects, {"code", "message"}, and
// the mappings of the server client's and the file system's errors into it.

#include <string>
#include <system_error>

#include "kel/api/api_error.hpp"
#include "kel/json/json.hpp"
#include "kel/launcher/store_error.hpp"

namespace kel::launcher {

struct CommandError {
  std::string code;
  std::string message;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// "unauthorized", the server's own code (possibly empty), "network" or
// "decode", always with the error's display text.
CommandError command_error_from_api(const ApiError& error);

// Code "io" with the error's text ("... (os error N)" for the system's errors).
CommandError command_error_from_io(const std::error_code& error);
CommandError command_error_from_io(const StoreError& error);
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
