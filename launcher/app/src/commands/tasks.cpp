/*
 * Carries a game's task from its entry in the task table to its final event. begin_task registers
 * it and copies what the work needs, spawn_task_worker moves those copies into a thread, and
 * task_worker runs the engine there under run_task_guarded, which ends in finish_task. The entry
 * is what keeps a second task off the same game, so whoever takes over after begin_task has to see
 * it erased: finish_task does this for a worker that ran, spawn_task_worker for one that could not
 * start.
 */
#include "commands/tasks.hpp"

#include <fmt/format.h>

#include <exception>

#include "kel/api/platform.hpp"
#include "kel/base/io_error.hpp"
#include "kel/install/context.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/install/uninstall.hpp"
#include "kel/install/verify.hpp"
#include "state/install_folder.hpp"
#include "runtime/records.hpp"
#include "play/running_game.hpp"
#include "commands/local_state.hpp"
#include "commands/task_reporter.hpp"

namespace kel::launcher {

bool game_is_running(const AppState& state, std::string_view game) {
  auto it = state.running_games.find(std::string(game));
  // An entry may hold a null pointer, which counts as not running.
  return it != state.running_games.end() && it->second && it->second->running.load();
}

std::expected<TaskStart, CommandError> begin_task(App& app, std::string_view game, std::string_view kind) {
  return app.with_state([&](AppState& s) -> std::expected<TaskStart, CommandError> {
    if (s.update != UpdatePhase::none) return std::unexpected(CommandError{"busy", std::string(kLauncherUpdating)});
    if (game_is_running(s, game)) return std::unexpected(CommandError{"running", "close the game first"});
    // The running task's kind completes the message, as in "already verifying".
    if (auto it = s.tasks.find(std::string(game)); it != s.tasks.end())
      return std::unexpected(CommandError{"busy", fmt::format("already {}", it->second.kind)});
    // Checked before the entry is added, so a refused folder leaves nothing in the table to undo.
    auto root = checked_install_dir(s.settings, game);
    if (!root) return std::unexpected(std::move(root.error()));
    // The table entry and the worker share this one flag; run_engine passes it to the engine as
    // ctx.cancel, so setting it through the table reaches the running work.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    s.tasks.emplace(std::string(game), TaskEntry{std::string(kind), cancel});
    return TaskStart{std::move(cancel), std::move(*root), s.api, s.settings.concurrency};
  });
}

std::expected<void, CommandError> spawn_task_worker(App& app, std::string game, std::string kind,
                                                    std::optional<std::int64_t> release_id, TaskStart task,
                                                    const ThreadStarter& start) {
  // game is copied, not moved, because the failure path below still needs it to find the entry.
  TaskJob job{game, kind, release_id, std::move(task.cancel), std::move(task.root), std::move(task.api),
              task.concurrency};
  auto started = start_app_thread(
      app, [&app, job = std::move(job)]() mutable { task_worker(app, std::move(job)); }, start);
  if (started) return {};
  // Without this the entry would outlive the failed start, and begin_task would answer "busy" for
  // this game from then on.
  app.with_state([&](AppState& s) { s.tasks.erase(game); });
  return std::unexpected(command_error_from_io(fmt::format("cannot start the task: {}", io_error_text(started.error()))));
}

namespace {

TaskOutcome failure(CommandError error) { return TaskOutcome{std::move(error), std::nullopt}; }

TaskOutcome run_engine(App& app, const TaskJob& job) {
  // Declared before ctx because ctx.reporter holds a reference to it: locals are destroyed in
  // reverse order, so the reporter outlives the callback.
  TaskReporter reporter([&app](const json::Value& payload) { app.emit("task", payload); }, job.game, job.kind);
  install::InstallContext ctx;
  ctx.root = job.root;
  ctx.game = job.game;
  ctx.api = job.api;
  ctx.cancel = job.cancel;
  ctx.reporter = [&reporter](const install::Progress& p) { reporter.report_progress(p); };
  ctx.concurrency = job.concurrency;
  ctx.platform = kThisPlatform;

  if (job.kind == kVerifying) {
    auto damaged = install::verify_install(ctx);
    if (!damaged) return failure(command_error_from_task(damaged.error()));
    // Damaged files are a result, not a failure: the task succeeds and the list goes out with the
    // final event.
    return TaskOutcome{std::nullopt, std::move(*damaged)};
  }
  if (job.kind == kUninstalling) {
    auto removed = install::uninstall_game(ctx);
    if (!removed) return failure(command_error_from_task(removed.error()));
    return {};
  }
  // Installs and repairs share the rest. A release named by the caller is used as it is; without
  // one, the release comes from what repair_target finds in the folder.
  std::optional<std::int64_t> release = job.release_id;
  if (!release) {
    // A folder that is gone or cannot be read says so; only a folder
    // without this game's state, or of its unfinished commit, has nothing
    // to install.
    auto state = install::repair_target(ctx);
    if (!state) return failure(command_error_from_task(state.error()));
    if (!*state) return failure(command_error_from_task(install::InstallError::bad_manifest("nothing to install")));
    release = (*state)->release_id;
  }
  // The last argument is true only for "repairing"; the two kinds differ here in nothing else.
  auto installed = install::install_release(ctx, *release, job.kind == kRepairing);
  if (!installed) return failure(command_error_from_task(installed.error()));
  return {};
}

}  // namespace

void task_worker(App& app, TaskJob job) {
  // Capturing job by reference is enough, since run_task_guarded calls the function before it
  // returns.
  run_task_guarded(app, job.game, job.kind, [&] { return run_engine(app, job); });
}

void run_task_guarded(App& app, const std::string& game, const std::string& kind,
                      const std::function<TaskOutcome()>& run) {
  TaskOutcome outcome;
  // An exception that got past this point would skip finish_task, leaving the game busy and its
  // listeners without a final event.
  try {
    outcome = run();
  } catch (const std::exception& e) {
    outcome = failure(CommandError{"install", fmt::format("the task stopped unexpectedly: {}", e.what())});
  } catch (...) {
    outcome = failure(CommandError{"install", "the task stopped unexpectedly"});
  }
  finish_task(app, game, kind, std::move(outcome));
}

void finish_task(App& app, const std::string& game, const std::string& kind, TaskOutcome outcome) {
  // The entry goes first and the lock is released before the event, so a listener that answers the
  // event with a new task is not refused because of this one.
  app.with_state([&](AppState& s) { s.tasks.erase(game); });
  app.emit("task", write_task_event(TaskEvent{game, kind, std::nullopt, true, std::move(outcome.error),
                                              std::move(outcome.damaged)}));
}

// The order of the tests matters: the specific cases come first, and what none of them claims ends
// as "install" with the engine's own text.
CommandError command_error_from_task(const install::InstallError& error) {
  if (const auto* api = error.get<install::InstallError::Api>()) return command_error_from_api(api->error);
  if (error.is<install::InstallError::Cancelled>()) return {"cancelled", "cancelled"};
  if (error.is<install::InstallError::NoSpace>()) return {"no_space", fmt_install_error(error)};
  // A game that another launcher process started from the folder holds it.
  if (const auto* io = error.get<install::InstallError::Io>(); io && io->error == install::LockErrc::game_running)
    return {"running", "close the game first"};
  if (const auto* io = error.get<install::InstallError::Io>()) {
    // An empty result means that the I/O error is not about unfinished work, and it falls through
    // to the general "install" error.
    if (auto unfinished = unfinished_work_command_error(io->error)) return std::move(*unfinished);
  }
  return {"install", fmt_install_error(error)};
}

}  // namespace kel::launcher
