// install, verify, uninstall and cancel: they start or stop a task and
// answer at once; the task reports the rest as "task" events.

#include "kel/api/api_client.hpp"
#include "commands/command_bodies.hpp"
#include "commands/local_state.hpp"
#include "commands/tasks.hpp"

namespace kel::launcher {
namespace {

// begin_task (running, busy, then the folder), then the worker.
CommandResult start_task(App& app, const std::string& game, std::string_view kind,
                         std::optional<std::int64_t> release_id) {
  // A refusal here comes back as the command's error, before any worker exists.
  auto task = begin_task(app, game, kind);
  if (!task) return std::unexpected(task.error());
  if (auto started = spawn_task_worker(app, game, std::string(kind), release_id, std::move(*task)); !started)
    return std::unexpected(started.error());
  // Null says only that the task was started, not that it succeeded.
  return json::Value(nullptr);
}

}  // namespace

void install_command(const AsyncCall& call) {
  std::string game = call.args().text("id");
  // The client and the preferred channel are copied before the fetch, so the blocking work needs
  // no App, and a channel changed meanwhile does not affect this install.
  ApiClient api = api_client_snapshot(call.app());
  std::optional<std::string> preferred = game_settings(settings_snapshot(call.app()), game).channel;
  call.blocking([api = std::move(api)] { return fetch_library(api); },
                [call, game, preferred](ApiResult<Library> library) {
                  if (!library) return call.finish(std::unexpected(command_error_from_api(library.error())));
                  const LibraryGame* found = nullptr;
                  for (const auto& entry : library->games) {
                    if (entry.id == game) {
                      found = &entry;
                      break;
                    }
                  }
                  // The id comes from the page, so it is checked against the server's list before
                  // any task begins.
                  if (found == nullptr)
                    return call.finish(std::unexpected(CommandError{"not_found", "that game is not in your library"}));
                  // With "beta" preferred but without a release, and "stable" at release 12, this
                  // picks 12.
                  auto choice = pick_release(*found, preferred);
                  if (!choice)
                    return call.finish(std::unexpected(
                        CommandError{"no_release", "nothing has been published to your channels yet"}));
                  // The task begins only after the fetch, so two quick installs of one game can
                  // both get this far; begin_task decides between them.
                  call.finish(start_task(call.app(), game, kInstalling, choice->release_id));
                });
}

CommandResult verify_command(App& app, const CommandArgs& args) {
  // Both kinds share one path and differ only in the name handed to the task.
  std::string_view kind = args.flag("repair") ? kRepairing : kVerifying;
  return start_task(app, args.text("id"), kind, std::nullopt);
}

// No release is passed, as nothing is chosen from the library.
CommandResult uninstall_command(App& app, const CommandArgs& args) {
  return start_task(app, args.text("id"), kUninstalling, std::nullopt);
}

CommandResult cancel_command(App& app, const CommandArgs& args) {
  app.with_state([&](AppState& s) {
    // Only raises the task's flag, under the App lock, and does not wait for it to stop. A game
    // without a task is no error: the answer is null as well.
    if (auto it = s.tasks.find(args.text("id")); it != s.tasks.end()) it->second.cancel->store(true);
  });
  return json::Value(nullptr);
}

}  // namespace kel::launcher
