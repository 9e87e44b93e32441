#pragma once
// The server client's errors as the launcher's command errors.

#include "kel/api/api_error.hpp"
#include "kel/launcher/command_error.hpp"

namespace kel::launcher {

inline CommandError play_error_from_api(const ApiError& error) {
  if (error.is_unauthorized()) return {"unauthorized", fmt_api_error(error)};
  if (const auto* server = error.server()) return {server->code, server->message};
  if (error.network()) return {"network", fmt_api_error(error)};
  return {"decode", fmt_api_error(error)};
}

}  // namespace kel::launcher
