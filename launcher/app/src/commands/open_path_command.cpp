// open_path: shows a folder (or a file) in the desktop's file manager through
// xdg-open, without waiting for it.

#include <sys/stat.h>

#include "kel/base/io_error.hpp"
#include "kel/platform/child_process.hpp"
#include "commands/command_bodies.hpp"

namespace kel::launcher {
namespace {

// Starts the opener with the path as its only argument; its output does not
// go to ours. Detached: neither it nor anything it leaves behind is ours to
// reap.
std::expected<void, std::error_code> start_opener(const std::string& path) {
  platform::ChildSpec spec;
  spec.program = "xdg-open";
  spec.search_path = true;
  // A path that begins with "-" would read as an option of the opener.
  spec.args = {path.starts_with('-') ? "./" + path : path};
  spec.error = platform::ChildStream::inherited();
  return platform::start_detached(spec);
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
