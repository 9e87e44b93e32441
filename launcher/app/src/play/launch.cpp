#include "play/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "kel/install/paths.hpp"
#include "kel/base/io_error.hpp"
#include "clean_environment.hpp"

namespace kel::launcher {

EnvPairs game_environment(const EnvPairs& inherited, const EnvPairs& user_env, const EnvPairs& kel_env) {
  EnvPairs out;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& pair : out) {
      if (pair.first == name) {
        pair.second = value;
        return;
      }
    }
    out.emplace_back(name, value);
  };
  for (const auto& [name, value] : inherited) set(name, value);
  for (const auto& [name, value] : user_env) set(name, value);
  for (const auto& [name, value] : kel_env) set(name, value);
  return out;
}

std::expected<std::filesystem::path, std::string> game_program_path(const LaunchSpec& spec) {
  auto program = install::join_relative(spec.install_dir, spec.exe);
  if (!program) return std::unexpected(install::fmt_path_error(program.error()));
  return std::move(*program);
}

std::expected<LaunchedGame, std::string> launch_game(const LaunchSpec& spec) {
  auto program = game_program_path(spec);
  if (!program) return std::unexpected(program.error());

  int log_fd = -1;
  if (spec.log_path) {
    std::error_code ec;
    std::filesystem::create_directories(spec.log_path->parent_path(), ec);
    if (ec) return std::unexpected(io_error_text(ec));
    log_fd = ::open(spec.log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) return std::unexpected(io_error_text(errno_code()));
  }
  struct CloseLog {
    int fd;
    ~CloseLog() {
      if (fd >= 0) ::close(fd);
    }
  } close_log{log_fd};

  platform::ChildSpec child_spec;
  child_spec.program = *program;
  child_spec.args = spec.manifest_args;
  child_spec.args.insert(child_spec.args.end(), spec.user_args.begin(), spec.user_args.end());
  auto inherited = clean_environment(current_environment());
  child_spec.environment =
      game_environment(EnvPairs(inherited.begin(), inherited.end()), spec.user_env, spec.kel_env);
  child_spec.working_dir = spec.install_dir;
  child_spec.output_fd = log_fd;  // standard output and error share one file position

  auto child = platform::ChildProcess::create_held(child_spec);
  if (!child) return std::unexpected(io_error_text(child.error()));
  // From here on, a failure drops `child`, which ends the held process.
  platform::ProcessJob job = platform::ProcessJob::create();
  if (auto assigned = job.assign(*child); !assigned) return std::unexpected(io_error_text(assigned.error()));
  if (auto resumed = child->resume(); !resumed) return std::unexpected(io_error_text(resumed.error()));
  return LaunchedGame{std::move(*child), std::move(job), false};
}

bool game_alive(LaunchedGame& game) {
  // The job is asked every time, also while the started process runs: in the
  // process-group form each look is also what finds its new descendants.
  bool job_alive = game.job.any_alive();
  return !game.process.try_wait().has_value() || job_alive;
}

std::optional<std::int32_t> game_exit_code(LaunchedGame& game) {
  auto exit = game.process.try_wait();
  if (!exit) return std::nullopt;
  if (!exit->signaled) return exit->value;
  if (game.terminated && exit->value == SIGKILL) return 1;
  return 128 + exit->value;
}

void terminate_game(LaunchedGame& game) {
  game.terminated = true;
  game.job.terminate();
  if (!game.process.try_wait()) ::kill(game.process.pid(), SIGKILL);
  game.process.wait();
}

}  // namespace kel::launcher
