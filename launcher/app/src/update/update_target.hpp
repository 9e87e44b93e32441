#pragma once
// Which file an update replaces and starts again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kel::launcher {

inline constexpr std::string_view kLauncherFileReplaced =
    "the launcher's file was replaced while it ran; start it again";

// The file of the program that this process runs, by its path, or the
// user's text of why no update may be written there: the file at that path
// is no longer the one that was started (another launcher updated it), or
// the running executable is not this program at all (the dynamic loader
// started it, say, and would be the file replaced).
std::expected<std::filesystem::path, std::string> running_program_file();

// The AppImage runtime's variables as the environment holds them.
struct AppImageVariables {
  std::optional<std::string> appimage;  // the image file that the runtime mounted
  std::optional<std::string> appdir;    // where it mounted it
};
AppImageVariables appimage_variables();

// The target: the AppImage when the running program lies inside APPDIR
// (the image that the variables name is the one it runs from), else the
// running program's own file. Variables that another program's runtime set
// and that we inherited name nothing of ours, nor does an empty value.
std::expected<std::filesystem::path, std::string> update_target(const AppImageVariables& variables);
// The same with this process's environment.
std::expected<std::filesystem::path, std::string> update_target();

}  // namespace kel::launcher
