#pragma once
// The task table of App (one install, verify, repair or uninstall per game)
// and the detached worker that runs one task and reports it as "task" events.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/install/install_error.hpp"
#include "kel/launcher/app.hpp"
#include "kel/launcher/command_error.hpp"
#include "kel/launcher/settings.hpp"
#include "runtime/app_thread.hpp"

namespace kel::launcher {

inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kRepairing = "repairing";
inline constexpr std::string_view kUninstalling = "uninstalling";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the game has an entry in running_games whose flag is set. The
// caller holds the App lock.
bool game_is_running(const AppState& state, std::string_view game);

// A registered task: its cancel flag, and what its worker needs of App,
// copied in the hold of the lock that registered it: the folder it works
// in, the API client and the engine's worker count.
struct TaskStart {
  CancelFlag cancel;
  std::filesystem::path root;
  ApiClient api;
  std::uint64_t concurrency = 0;
};

// Registers a task, or refuses: "busy" while the launcher is being updated,
// "running" while the game runs, "busy" while the game has a task, then "io"
// when the game's folder fails checked_install_dir. One hold of the App lock.
std::expected<TaskStart, CommandError> begin_task(App& app, std::string_view game, std::string_view kind);

// How a task ended: a failure, or success with the damaged paths of a verify.
struct TaskOutcome {
  std::optional<CommandError> error;
  std::optional<std::vector<std::string>> damaged;
};

// Starts the task's worker with what begin_task copied. When no thread can
// be made the task is taken out of the table again and the command rejects
// with "io".
std::expected<void, CommandError> spawn_task_worker(App& app, std::string game, std::string kind,
                                                    std::optional<std::int64_t> release_id, TaskStart task,
                                                    const ThreadStarter& start = start_detached_thread);

struct TaskJob {
  std::string game;
  std::string kind;
  std::optional<std::int64_t> release_id;
  CancelFlag cancel;
  std::filesystem::path root;
  ApiClient api;
  std::uint64_t concurrency;
};

// The worker's body: runs the engine, then finish_task.
void task_worker(App& app, TaskJob job);

// Runs `run` and always ends the task with finish_task: an exception that
// escapes it becomes a failure of the task.
void run_task_guarded(App& app, const std::string& game, const std::string& kind,
                      const std::function<TaskOutcome()>& run);

// Removes the task from the table, then sends the final "task" event.
void finish_task(App& app, const std::string& game, const std::string& kind, TaskOutcome outcome);

CommandError command_error_from_task(const install::InstallError& error);

}  // namespace kel::launcher
