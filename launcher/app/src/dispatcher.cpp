/*
 * Finds a command by name, runs its body on the calling thread or on the runtime, and turns the
 * result into JSON text for the Answer. CommandArgs keeps the command's name beside its arguments
 * so that argument errors can name both.
 */
#include "kel/launcher/dispatcher.hpp"

#include <fmt/format.h>

namespace kel::launcher {

CommandArgs::CommandArgs(std::string_view command, json::Value args)
    : command_(command), args_(std::move(args)) {}

std::expected<std::string, ArgumentError> CommandArgs::value_text(std::string_view key) const {
  // Arguments that are not an object are reported like a missing key. A key that is present with
  // null passes, and its text is "null".
  if (!args_.is_object() || !args_.contains(key))
    return std::unexpected(ArgumentError{fmt::format("command {} missing required key {}", command_, key)});
  return json::write_compact(args_.at(std::string(key)));
}

ArgumentError CommandArgs::invalid(std::string_view key, std::string_view message) const {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message)};
}

std::expected<std::string, ArgumentError> CommandArgs::string(std::string_view key) const {
  return read<std::string>(key);
}

std::expected<bool, ArgumentError> CommandArgs::boolean(std::string_view key) const { return read<bool>(key); }

void answer_with(Answer& answer, const CommandResult& result) {
  if (result) {
    answer.resolve(json::write_compact(*result));
  } else if (const auto* error = std::get_if<CommandError>(&result.error())) {
    // The two kinds of error differ in shape: a CommandError rejects as its own JSON form, an
    // ArgumentError as a bare JSON string.
    answer.reject(json::to_compact(*error));
  } else {
    answer.reject(json::write_compact(json::Value(std::get<ArgumentError>(result.error()).text)));
  }
}

void Dispatcher::add(std::string name, Runs runs, CommandBody body) {
  // Adding a name again replaces the earlier command.
  commands_.insert_or_assign(std::move(name), Command{runs, std::move(body)});
}

bool Dispatcher::dispatch(std::string_view name, json::Value args, std::shared_ptr<Answer> answer) {
  auto it = commands_.find(std::string(name));
  // For an unknown name the answer is left untouched, so replying is up to the caller.
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  if (command.runs == Runs::on_main_thread) {
    answer_with(*answer, command.body(app_, CommandArgs(name, std::move(args))));
    return true;
  }
  // The body is copied, so the queued work does not depend on the table entry. App is held by
  // reference and must outlive that work.
  runtime_.spawn([&app = app_, body = command.body, args = CommandArgs(name, std::move(args)),
                  answer = std::move(answer)] { answer_with(*answer, body(app, args)); });
  return true;
}

}  // namespace kel::launcher
