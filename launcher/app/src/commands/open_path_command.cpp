// open_path: shows a folder (or a file) in the desktop's file manager through
// xdg-open, without waiting for it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kel/base/io_error.hpp"
#include "commands/command_bodies.hpp"

extern char** environ;

namespace kel::launcher {
namespace {

constexpr const char* kOpener = "xdg-open";

// Starts the opener with the path as its only argument; its output does not
// go to ours. A detached thread reaps it so no zombie is left.
std::expected<void, std::error_code> start_opener(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program(kOpener);
  // A path that begins with "-" would read as an option of the opener.
  std::string argument = path.starts_with('-') ? "./" + path : path;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, kOpener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the finished opener stays a zombie until we exit.
  }
  return {};
}

}  // namespace

CommandResult open_path_command(App&, const CommandArgs& args) {
  const std::string& path = args.text("path");
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(CommandError{"not_found", "that folder does not exist yet"});
  if (auto started = start_opener(path); !started) return std::unexpected(command_error_from_io(started.error()));
  return json::Value(nullptr);
}

}  // namespace kel::launcher
