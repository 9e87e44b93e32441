/*
 * Turns a launch description into a child process inside its own job. A start first resolves the
 * program path, then opens the log, the folder and the program, builds arguments and environment,
 * and creates the job last. The resulting LaunchedGame is then polled, killed and asked for its
 * exit code, where the mark left by a kill changes how a SIGKILL is reported. These functions take
 * no lock, so callers that share one LaunchedGame across threads must serialise them.
 */
#include "play/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "kel/install/paths.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "play/clean_environment.hpp"

namespace kel::launcher {

namespace {

// Must differ from every JobForm value: make_job tests for it before casting the stored int back
// to the enum.
constexpr int kBestJobForm = -1;
std::atomic<int> job_form_for_testing{kBestJobForm};

std::expected<platform::ProcessJob, std::error_code> make_job() {
  const int form = job_form_for_testing.load();
  if (form == kBestJobForm) return platform::ProcessJob::create();
  return platform::ProcessJob::create(static_cast<platform::JobForm>(form));
}

}  // namespace

// A linear search per pair keeps first-seen order, and the order of the three loops sets
// precedence. Inherited A=1, B=2, user A=3 and launcher C=4 give A=3, B=2, C=4.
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

// start_game also calls this before it opens a play session, so a refused `exe` leaves no session
// behind.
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
    // Close-on-exec drops this number in an executed program; the child gets the log only through
    // the streams set below.
    log_fd = ::open(spec.log_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) return std::unexpected(io_error_text(errno_code()));
  }
  // Closes our copy on every return, success included; -1 means no log was asked for.
  struct CloseLog {
    int fd;
    ~CloseLog() {
      if (fd >= 0) ::close(fd);
    }
  } close_log{log_fd};

  // The program beneath the folder as it is now: a link in it may lead
  // elsewhere inside, never out.
  UniqueFd opened_folder;
  // A caller's descriptor is only borrowed; one opened here belongs to `opened_folder`, which must
  // outlive the start because the child spec holds the bare number.
  int folder = spec.install_dir_fd;
  if (folder < 0) {
    auto opened = platform::open_dir(spec.install_dir);
    if (!opened) return std::unexpected(io_error_text(opened.error()));
    opened_folder.reset(*opened);
    folder = opened_folder.get();
  }
  // A program that is missing or cannot be run is named in the error.
  const auto program_error = [&](const std::error_code& error) {
    return std::unexpected(fmt::format("{}: {}", program->string(), io_error_text(error)));
  };
  auto program_fd = platform::open_program_beneath(folder, spec.exe);
  if (!program_fd) return program_error(program_fd.error());
  UniqueFd program_file(*program_fd);

  platform::ChildSpec child_spec;
  child_spec.program = *program;  // its name in argv[0]
  child_spec.program_fd = program_file.get();
  // A script's interpreter gets the script by its path from the working
  // folder, so that the script finds its own folder from "$0".
  child_spec.program_in_working_dir = spec.exe;
  child_spec.args = spec.manifest_args;
  child_spec.args.insert(child_spec.args.end(), spec.user_args.begin(), spec.user_args.end());
  auto inherited = clean_environment(current_environment());
  child_spec.environment =
      game_environment(EnvPairs(inherited.begin(), inherited.end()), spec.user_env, spec.kel_env);
  child_spec.working_dir_fd = folder;
  // Standard output and error share one file position.
  child_spec.output = platform::ChildStream::to(log_fd);
  child_spec.error = platform::ChildStream::to(log_fd);

  auto job = make_job();
  if (!job) return std::unexpected(io_error_text(job.error()));
  if (auto started = job->start(child_spec); !started) return program_error(started.error());
  return LaunchedGame{std::move(*job), false};
}

bool game_alive(LaunchedGame& game) { return game.job.any_alive(); }

// A normal exit keeps its status even after a force quit. Only SIGKILL (9) depends on the mark: 1
// with `terminated` set, otherwise 137. A crash by SIGSEGV (11) gives 139 either way.
std::optional<std::int32_t> game_exit_code(LaunchedGame& game) {
  auto exit = game.job.first_exit();
  if (!exit) return std::nullopt;
  if (!exit->signaled) return exit->value;
  if (game.terminated && exit->value == SIGKILL) return 1;
  return 128 + exit->value;
}

void terminate_game(LaunchedGame& game) {
  game.terminated = true;
  game.job.terminate();
}

void set_job_form_for_testing(std::optional<platform::JobForm> form) {
  job_form_for_testing.store(form ? static_cast<int>(*form) : kBestJobForm);
}

}  // namespace kel::launcher
