/*
 * Looks up a command by name, checks its arguments against its table row and runs its body, either
 * at once on the calling thread or as a task on the runtime. The checked values are kept in
 * CommandArgs, where the body reads them by key without handling errors again. Results of both
 * kinds leave through answer_with, which turns them into text and settles the answer. Queued tasks
 * hold App and the runtime by reference, so both must outlive them.
 */
#include "kel/launcher/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

namespace kel::launcher {

std::string unknown_command_text(std::string_view name) { return fmt::format("command {} not found", name); }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

namespace {

// A body that throws rejects its invocation instead of ending the program:
// inline bodies run inside the window toolkit's callbacks, where an
// exception would reach std::terminate.
template <class Body>
CommandResult guarded(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(CommandError{"internal", fmt::format("the command failed: {}", e.what())});
  } catch (...) {
    return std::unexpected(CommandError{"internal", "the command failed"});
  }
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, json::Value args)
    : command_(command), args_(std::move(args)) {}

std::expected<const json::Value*, ArgumentError> CommandArgs::value_of(std::string_view key) const {
  // Arguments that are not an object, such as null or an array, count as a missing key. A key that
  // is present with the value null gets past this test.
  if (!args_.is_object() || !args_.contains(key))
    return std::unexpected(ArgumentError{fmt::format("command {} missing required key {}", command_, key)});
  // The pointer reaches into args_, so it is good only while this object still holds its
  // arguments.
  return &args_.at(std::string(key));
}

ArgumentError CommandArgs::invalid(std::string_view key, std::string_view message) const {
  return {invalid_args_text(command_, key, message)};
}

std::expected<std::string, ArgumentError> CommandArgs::string(std::string_view key) const {
  return read<std::string>(key);
}

std::expected<bool, ArgumentError> CommandArgs::boolean(std::string_view key) const { return read<bool>(key); }

// Must run before the body: text, flag and game_settings look only at what is stored here. It goes
// through the specs in order and stops at the first bad one, so the caller hears of one fault at a
// time.
std::expected<void, ArgumentError> CommandArgs::check(const std::vector<ArgSpec>& specs) {
  for (const ArgSpec& spec : specs) {
    std::variant<std::string, bool, GameSettings> value;
    switch (spec.type) {
      case ArgType::string: {
        auto v = string(spec.key);
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
        break;
      }
      case ArgType::boolean: {
        auto v = boolean(spec.key);
        if (!v) return std::unexpected(v.error());
        value = *v;
        break;
      }
      case ArgType::game_settings: {
        auto v = read<GameSettings>(spec.key);
        if (!v) return std::unexpected(v.error());
        value = std::move(*v);
        break;
      }
    }
    checked_.insert_or_assign(std::string(spec.key), std::move(value));
  }
  return {};
}

// A key outside the command's table row is a fault of the command's code;
// it reads as the empty value rather than ending the program.
const std::string& CommandArgs::text(std::string_view key) const {
  // Static, because the caller gets a reference that has to outlive this call.
  static const std::string empty;
  auto it = checked_.find(key);
  if (it == checked_.end()) return empty;
  const auto* value = std::get_if<std::string>(&it->second);
  return value != nullptr ? *value : empty;
}

bool CommandArgs::flag(std::string_view key) const {
  auto it = checked_.find(key);
  if (it == checked_.end()) return false;
  // A key stored with another type reads as false, just like an absent one.
  const auto* value = std::get_if<bool>(&it->second);
  return value != nullptr && *value;
}

const GameSettings& CommandArgs::game_settings(std::string_view key) const {
  static const GameSettings defaults;
  auto it = checked_.find(key);
  if (it == checked_.end()) return defaults;
  const auto* value = std::get_if<GameSettings>(&it->second);
  return value != nullptr ? *value : defaults;
}

// The state sits behind a shared pointer, so copies of the call share one set of arguments and one
// answer.
AsyncCall::AsyncCall(App& app, AsyncRuntime& runtime, CommandArgs args, std::shared_ptr<Answer> answer)
    : state_(std::make_shared<State>(State{app, runtime, std::move(args), std::move(answer)})) {}

void AsyncCall::finish(CommandResult result, AnswerHold hold) const {
  answer_with(*state_->answer, std::move(result), std::move(hold));
}

void answer_with(Answer& answer, CommandResult result, AnswerHold hold) {
  // Read before `result` is cleared below: that assignment makes it hold a value even when it came
  // in as an error.
  const bool ok = result.has_value();
  std::string text;
  if (ok) {
    text = json::write_compact(*result);
  } else if (const auto* error = std::get_if<CommandError>(&result.error())) {
    text = json::to_compact(*error);
  } else {
    // An argument error goes out as a bare JSON string, while a command error goes out as a
    // record.
    text = json::write_compact(json::Value(std::get<ArgumentError>(result.error()).text));
  }
  result = json::Value();  // a large answer (an icon) is not kept twice while it goes out
  answer.settle(ok, std::move(text), std::move(hold));
}

void Dispatcher::add(CommandSpec command) {
  // The name is copied out first, since the call below moves `command` and its arguments have no
  // fixed order of evaluation. Adding a name again replaces the earlier command; a task already
  // queued keeps the spec it started with.
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::make_shared<const CommandSpec>(std::move(command)));
}

bool Dispatcher::dispatch_command(std::string_view name, json::Value args, std::shared_ptr<Answer> answer) {
  auto it = commands_.find(std::string(name));
  // False means only that the name is unknown, and `answer` is then left unsettled for the caller.
  // Rejected arguments still return true, because the answer has been given.
  if (it == commands_.end()) return false;
  std::shared_ptr<const CommandSpec> command = it->second;
  CommandArgs reader(name, std::move(args));

  if (const auto* body = std::get_if<InlineBody>(&command->body)) {
    if (auto checked = reader.check(command->args); !checked) {
      answer_with(*answer, std::unexpected(checked.error()));
    } else {
      answer_with(*answer, guarded([&] { return (*body)(app_, reader); }));
    }
    return true;
  }
  // The task checks the arguments first, before any copy of App and any
  // server call; nothing keeps its handle.
  runtime_.spawn([&app = app_, &runtime = runtime_, command, reader = std::move(reader),
                  answer = std::move(answer)]() mutable {
    if (auto checked = reader.check(command->args); !checked) {
      answer_with(*answer, std::unexpected(checked.error()));
      return;
    }
    // The answer is kept here too: a body that throws before it answers
    // still rejects its invocation (a second answer is ignored).
    std::shared_ptr<Answer> kept = answer;
    // The empty value says only that the body returned; it is not sent. The body answers through
    // its AsyncCall, possibly later, so just a failure is answered here.
    auto started = guarded([&]() -> CommandResult {
      std::get<AsyncBody>(command->body)(AsyncCall(app, runtime, std::move(reader), std::move(answer)));
      return json::Value();
    });
    if (!started) answer_with(*kept, started);
  });
  return true;
}

}  // namespace kel::launcher
