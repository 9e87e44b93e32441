/*
 * Brings API, file and store failures into one CommandError, a short code with a message. The io
 * overloads share one code and differ only in where their message comes from.
 */
#include "kel/launcher/command_error.hpp"

#include "kel/base/io_error.hpp"
#include "kel/base/overload.hpp"

namespace kel::launcher {

CommandError command_error_from_api(const ApiError& error) {
  // A server's own code passes through unchanged. The branches with literals state std::string
  // because std::visit needs the same return type from all of them.
  std::string code = std::visit(Overload{
                                    [](const ApiError::Unauthorized&) -> std::string { return "unauthorized"; },
                                    [](const ApiError::Server& s) { return s.code; },
                                    [](const ApiError::Network&) -> std::string { return "network"; },
                                    [](const ApiError::Decode&) -> std::string { return "decode"; },
                                },
                                error.kind);
  return {std::move(code), fmt_api_error(error)};
}

CommandError command_error_from_io(const std::error_code& error) { return {"io", io_error_text(error)}; }

CommandError command_error_from_io(const StoreError& error) { return {"io", error.message}; }

CommandError command_error_from_io(std::string message) { return {"io", std::move(message)}; }

}  // namespace kel::launcher
