/*
 * Wraps I/O failures, given as a code or as finished text, under the one code "io".
 */
#include "kel/launcher/command_error.hpp"

#include "kel/base/io_error.hpp"

namespace kel::launcher {

CommandError command_error_from_io(const std::error_code& error) { return {"io", io_error_text(error)}; }

CommandError command_error_from_io(std::string message) { return {"io", std::move(message)}; }

}  // namespace kel::launcher
