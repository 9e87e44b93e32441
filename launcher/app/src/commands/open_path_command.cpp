// open_path: shows a folder in the desktop's file manager through xdg-open,
// without waiting for it. The opener is only ever handed a folder: given a
// file (a game's executable, a .desktop entry), it would open or run it with
// its handler, so a path that is not a folder shows the folder that holds it.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kel/base/io_error.hpp"
#include "kel/platform/child_process.hpp"
#include "commands/command_bodies.hpp"

namespace kel::launcher {
namespace {

// The folder that holds `path` ("." for a bare name).
std::expected<std::string, std::error_code> holding_folder(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  struct stat info{};
  if (::stat(parent.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return parent.string();
}

// Starts the opener with the folder as its only argument; its output does
// not go to ours. Detached: neither it nor anything it leaves behind is ours
// to reap.
std::expected<void, std::error_code> start_opener(const std::string& folder) {
  platform::ChildSpec spec;
  spec.program = "xdg-open";
  spec.search_path = true;
  // A path that begins with "-" would read as an option of the opener.
  spec.args = {folder.starts_with('-') ? "./" + folder : folder};
  spec.error = platform::ChildStream::inherited();
  return platform::start_detached(spec);
}

}  // namespace

CommandResult open_path_command(App&, const CommandArgs& args) {
  const std::string& path = args.text("path");
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(CommandError{"not_found", "that folder does not exist yet"});
  auto folder = S_ISDIR(info.st_mode) ? std::expected<std::string, std::error_code>(path) : holding_folder(path);
  if (!folder) return std::unexpected(command_error_from_io(folder.error()));
  if (auto started = start_opener(*folder); !started) return std::unexpected(command_error_from_io(started.error()));
  return json::Value(nullptr);
}

}  // namespace kel::launcher
