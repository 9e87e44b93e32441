/*
 * Looks for a NUL byte before the library parses the text; the error thrown for one gives its
 * position counted from 1.
 */
#include "json_text.hpp"

namespace kel::devserver {

nlohmann::json parse_json(std::string_view text, bool exceptions) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return nlohmann::json::parse(text, nullptr, exceptions);
  if (!exceptions) return nlohmann::json(nlohmann::json::value_t::discarded);
  throw nlohmann::json::parse_error::create(101, nul + 1, "syntax error: a NUL byte in JSON text", nullptr);
}

}  // namespace kel::devserver
