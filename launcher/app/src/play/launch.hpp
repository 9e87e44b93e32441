#pragma once
// A fully described game start turned into a running process inside a job of
// its own, and what the watcher and force quit ask of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/platform/process_job.hpp"

namespace kel::launcher {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct LaunchSpec {
  std::optional<std::filesystem::path> log_path;  // standard output and error; none: discarded
  std::filesystem::path install_dir;              // base of `exe` and the working folder
  // The install folder opened (and locked) by the caller: the program is
  // opened and the working folder entered beneath it. -1: launch_game opens
  // `install_dir` once itself.
  int install_dir_fd = -1;
  std::string exe;                                // "/"-separated, relative to the install folder
  std::vector<std::string> manifest_args;         // passed first
  std::vector<std::string> user_args;             // passed after the manifest's
  EnvPairs user_env;
  EnvPairs kel_env;
};

struct LaunchedGame {
  platform::ProcessJob job;  // holds the started process and all it starts
  bool terminated = false;  // force quit ended it
};

// The child's environment: `inherited` (already cleaned) in its order, then
// the user's pairs, then the KEL_* pairs. A name set again replaces the
// earlier value in place; names are compared exactly, as Linux does.
EnvPairs game_environment(const EnvPairs& inherited, const EnvPairs& user_env, const EnvPairs& kel_env);

// The executable's path: `exe` joined beneath the install folder, or the
// refusal's text.
std::expected<std::filesystem::path, std::string> game_program_path(const LaunchSpec& spec);

// Creates the log folder, truncates the log file, starts the process held,
// puts it into a new job and resumes it. The program is the file `exe`
// names beneath the install folder's descriptor when the start begins, and
// the game works in that folder; neither is looked up by the folder's path
// again. Its argv[0] is the install folder joined with `exe`; a "#!"
// script's interpreter gets "./" and `exe`, from which the script finds its
// own folder, checked just before to still name the file opened. Fails
// with the error's text (naming the program when it is missing or cannot
// be run); a process that was created but did not start is ended, never
// left behind.
std::expected<LaunchedGame, std::string> launch_game(const LaunchSpec& spec);

// Whether the started process or any process of its job is alive.
bool game_alive(LaunchedGame& game);
// The started process's exit code once it has ended: its exit status; 1 when
// force quit killed it; 128 plus the signal when something else did.
std::optional<std::int32_t> game_exit_code(LaunchedGame& game);
// Kills every process of the job, without waiting for any to end: a
// process in uninterruptible sleep ends only once it wakes. Failures are
// ignored.
void terminate_game(LaunchedGame& game);

// The form of the jobs of later starts; none: the best this system allows.
// For tests, which run games in both forms.
void set_job_form_for_testing(std::optional<platform::JobForm> form);

}  // namespace kel::launcher
