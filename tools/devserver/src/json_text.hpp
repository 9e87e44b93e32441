#pragma once
// Reading JSON text: request bodies, the catalogue, the state file and
// --fault values.

#include <string_view>

#include <nlohmann/json.hpp>

namespace kel::devserver {

// nlohmann::json::parse, except that a NUL byte anywhere makes the text not
// JSON: the library's lexer takes a NUL byte for the end of its input, so
// "{}\0junk" would read as "{}". No JSON text holds one (inside a string it
// must be escaped). Text that is not JSON gives a discarded value, or with
// `exceptions` the library's parse error.
nlohmann::json parse_json(std::string_view text, bool exceptions = false);

}  // namespace kel::devserver
