#pragma once
// The command dispatcher: the page's invocations by name, answered on the
// main thread (inline commands) or on the async runtime (the others).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "kel/json/json.hpp"
#include "kel/launcher/app.hpp"
#include "kel/launcher/async_runtime.hpp"
#include "kel/launcher/command_error.hpp"

namespace kel::launcher {

// The one answer of an invocation, as JSON text; may be given from any thread.
class Answer {
 public:
  virtual ~Answer() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// A missing or ill-typed argument: the shell's own text, rejected as a JSON string.
struct ArgumentError {
  std::string text;
};

using Rejection = std::variant<CommandError, ArgumentError>;
using CommandResult = std::expected<json::Value, Rejection>;

// The arguments object of one invocation, read key by key.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, json::Value args);

  std::expected<std::string, ArgumentError> string(std::string_view key) const;
  std::expected<bool, ArgumentError> boolean(std::string_view key) const;

  // Any value the record reader can read (a GameSettings, for one).
  template <class T>
  std::expected<T, ArgumentError> read(std::string_view key) const {
    auto text = value_text(key);
    if (!text) return std::unexpected(text.error());
    auto value = json::read_json<T>(*text);
    if (!value) return std::unexpected(invalid(key, value.error().message));
    return std::move(*value);
  }

 private:
  std::expected<std::string, ArgumentError> value_text(std::string_view key) const;
  ArgumentError invalid(std::string_view key, std::string_view message) const;

  std::string command_;
  json::Value args_;
};

using CommandBody = std::function<CommandResult(App&, const CommandArgs&)>;

enum class Runs { on_main_thread, on_runtime };

class Dispatcher {
 public:
  Dispatcher(App& app, AsyncRuntime& runtime) : app_(app), runtime_(runtime) {}

  void add(std::string name, Runs runs, CommandBody body);

  // False when `name` is not a command (matched byte for byte): the shell then
  // rejects. Otherwise the invocation is answered, or handed to the runtime.
  bool dispatch(std::string_view name, json::Value args, std::shared_ptr<Answer> answer);

 private:
  struct Command {
    Runs runs;
    CommandBody body;
  };
  App& app_;
  AsyncRuntime& runtime_;
  std::unordered_map<std::string, Command> commands_;
};

// Sends a command's outcome: its JSON, a CommandError object, or the shell's text.
void answer_with(Answer& answer, const CommandResult& result);

// The launcher's commands.
void register_commands(Dispatcher& dispatcher);

}  // namespace kel::launcher
