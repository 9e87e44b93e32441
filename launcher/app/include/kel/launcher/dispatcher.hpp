#pragma once
// The command dispatcher: the page's invocations by name, their arguments
// checked against the command's table row before its body runs, answered on
// the main thread (inline commands) or from the async runtime (the others).

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kel/json/json.hpp"
#include "kel/launcher/app.hpp"
#include "kel/launcher/async_runtime.hpp"
#include "kel/launcher/command_error.hpp"
#include "kel/launcher/settings.hpp"

namespace kel::launcher {

// The one answer of an invocation, as JSON text; may be given from any thread.
class Answer {
 public:
  virtual ~Answer() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
  // resolve (`ok`) or reject, with `hold` kept until the text has been taken
  // up by whoever reads it, or dropped with it. This default suits answers
  // whose text has been taken up when resolve or reject returns.
  virtual void settle(bool ok, std::string json, AnswerHold /*hold*/) {
    ok ? resolve(std::move(json)) : reject(std::move(json));
  }
  // Whoever asked is gone (the page was loaded anew): the answer would reach
  // no one, so work done only for it can be left undone. It is still given.
  virtual bool reader_gone() const { return false; }
};

// A missing or ill-typed argument: the shell's own text, rejected as a JSON string.
struct ArgumentError {
  std::string text;
};

using Rejection = std::variant<CommandError, ArgumentError>;
using CommandResult = std::expected<json::Value, Rejection>;

// The shell's text for a name that is not a command.
std::string unknown_command_text(std::string_view name);
// The shell's text for an argument that cannot be read.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message);

enum class ArgType { string, boolean, game_settings };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// The arguments object of one invocation. `string`, `boolean` and `read`
// read any key; once `check` has passed, `text`, `flag` and `game_settings`
// hand out the values of the command's own keys.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, json::Value args);

  std::expected<std::string, ArgumentError> string(std::string_view key) const;
  std::expected<bool, ArgumentError> boolean(std::string_view key) const;

  // Any value the record reader can read (a GameSettings, for one). The
  // invocation is already parsed, so the messages are those of reading values.
  template <class T>
  std::expected<T, ArgumentError> read(std::string_view key) const {
    auto found = value_of(key);
    if (!found) return std::unexpected(found.error());
    auto value = json::read_value<T>(**found);
    if (!value) return std::unexpected(invalid(key, value.error().message));
    return std::move(*value);
  }

  // Reads the keys in order; the first that fails decides.
  std::expected<void, ArgumentError> check(const std::vector<ArgSpec>& specs);

  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  const GameSettings& game_settings(std::string_view key) const;

 private:
  std::expected<const json::Value*, ArgumentError> value_of(std::string_view key) const;
  ArgumentError invalid(std::string_view key, std::string_view message) const;

  std::string command_;
  json::Value args_;
  std::map<std::string, std::variant<std::string, bool, GameSettings>, std::less<>> checked_;
};

// One asynchronous invocation, shared by its steps: the body reads it, runs
// blocking calls through it, and answers it once.
class AsyncCall {
 public:
  AsyncCall(App& app, AsyncRuntime& runtime, CommandArgs args, std::shared_ptr<Answer> answer);

  App& app() const { return state_->app; }
  AsyncRuntime& runtime() const { return state_->runtime; }
  const CommandArgs& args() const { return state_->args; }

  // `hold` goes with the answer's text to its reader (see Answer::settle).
  void finish(CommandResult result, AnswerHold hold = nullptr) const;
  // See Answer::reader_gone.
  bool reader_gone() const { return state_->answer->reader_gone(); }

  // Runs `work` on the blocking pool, then `then(result)` on a runtime worker.
  template <class Work, class Then>
  void blocking(Work work, Then then) const {
    state_->runtime.spawn_blocking(std::move(work), std::move(then));
  }

 private:
  struct State {
    App& app;
    AsyncRuntime& runtime;
    CommandArgs args;
    std::shared_ptr<Answer> answer;
  };
  std::shared_ptr<State> state_;
};

using InlineBody = std::function<CommandResult(App&, const CommandArgs&)>;
using AsyncBody = std::function<void(const AsyncCall&)>;

// One row of the command table.
struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  std::variant<InlineBody, AsyncBody> body;
};

class Dispatcher {
 public:
  Dispatcher(App& app, AsyncRuntime& runtime) : app_(app), runtime_(runtime) {}

  void add(CommandSpec command);

  // False when `name` is not a command (matched byte for byte): the shell then
  // rejects. Otherwise the invocation is answered (inline commands) or handed
  // to a new task of the runtime (the others).
  bool dispatch_command(std::string_view name, json::Value args, std::shared_ptr<Answer> answer);

  App& app() { return app_; }

 private:
  App& app_;
  AsyncRuntime& runtime_;
  std::unordered_map<std::string, std::shared_ptr<const CommandSpec>> commands_;
};

// Sends a command's outcome: its JSON, a CommandError object, or the shell's
// text; `hold` goes with it to the reader. The outcome goes once it is
// written, before the answer makes its own copy.
void answer_with(Answer& answer, CommandResult result, AnswerHold hold = nullptr);

// The launcher's twenty commands.
void register_commands(Dispatcher& dispatcher);

}  // namespace kel::launcher
