#pragma once
// Reading one message of the page: JSON text {"cmd": name, "args": {...}}.
//
// The nesting is measured before any value is built: copying, comparing or
// writing a value recurses once per level, so a message nested a hundred
// thousand levels deep would end the program on the main thread's stack.

#include <expected>
#include <string>
#include <string_view>

#include "kel/json/json.hpp"

namespace kel::launcher {

// Levels of arrays and objects a message may hold, the message itself being
// the first; a real command needs five.
inline constexpr int kMaxMessageDepth = 64;

struct PageMessage {
  std::string cmd;
  json::Value args;  // an empty object when the message has none
};

// The message, or the shell's text for rejecting it.
std::expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace kel::launcher
