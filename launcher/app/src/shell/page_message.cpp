#include "shell/page_message.hpp"

#include <fmt/format.h>

#include "kel/launcher/dispatcher.hpp"

namespace kel::launcher {
namespace {

constexpr const char* kInvalidMessage = "invalid message from the page";

// One pass over the text that builds nothing: how deep it nests, the command
// it names and the argument under which it first nests too deep.
class NestingScan {
 public:
  using Value = json::Value;

  bool too_deep = false;
  std::string cmd;
  bool has_cmd = false;
  std::string deep_argument;  // empty when the deep part is not under one argument

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Value::number_integer_t) { return true; }
  bool number_unsigned(Value::number_unsigned_t) { return true; }
  bool number_float(Value::number_float_t, const Value::string_t&) { return true; }
  bool binary(Value::binary_t&) { return true; }
  bool string(Value::string_t& text) {
    if (depth_ == 1 && member_ == "cmd") {
      cmd = text;
      has_cmd = true;
    }
    return true;
  }
  bool key(Value::string_t& name) {
    if (depth_ == 1) {
      member_ = name;
      argument_.clear();
      if (name == "cmd") has_cmd = false;  // a repeated key counts as its last value
    } else if (depth_ == 2 && member_ == "args") {
      argument_ = name;
    }
    return true;
  }
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool enter() {
    if (++depth_ > kMaxMessageDepth && !too_deep) {
      too_deep = true;
      deep_argument = argument_;
    }
    return true;
  }
  bool leave() {
    if (depth_ == 2) argument_.clear();
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string member_;    // the envelope's member being read
  std::string argument_;  // the member of "args" being read
};

}  // namespace

std::expected<PageMessage, std::string> read_page_message(std::string_view text) {
  // The scan's lexer takes a NUL byte for the end of its input, and would
  // pass what follows one unread. No JSON text holds a NUL byte (in a string
  // it must be escaped), so a message with one is not JSON.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string(kInvalidMessage));
  NestingScan scan;
  if (!json::Value::sax_parse(text, &scan)) return std::unexpected(std::string(kInvalidMessage));
  if (scan.too_deep) {
    if (!scan.has_cmd) return std::unexpected(std::string(kInvalidMessage));
    const std::string why = fmt::format("nested deeper than {} levels", kMaxMessageDepth);
    if (!scan.deep_argument.empty()) return std::unexpected(invalid_args_text(scan.cmd, scan.deep_argument, why));
    return std::unexpected(fmt::format("invalid args for command `{}`: {}", scan.cmd, why));
  }

  // Built by the record reader: the JSON library's own parser inserts each
  // key by scanning the keys before it, n² for a message of n keys.
  auto read = json::read_json<json::Value>(text);
  if (!read) return std::unexpected(std::string(kInvalidMessage));
  json::Value& envelope = *read;
  if (!envelope.is_object() || !envelope.contains("cmd") || !envelope["cmd"].is_string())
    return std::unexpected(std::string(kInvalidMessage));
  PageMessage message{envelope["cmd"].get<std::string>(), json::Value::object()};
  if (envelope.contains("args")) message.args = std::move(envelope["args"]);
  return message;
}

}  // namespace kel::launcher
