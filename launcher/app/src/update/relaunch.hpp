#pragma once
// Starting the launcher again after an update.

#include <expected>
#include <filesystem>
#include <string>

namespace kel::launcher {

// Starts `target` with no arguments, the current working folder, our
// standard streams and the cleaned environment (no KEL_* variable, nothing of
// an AppImage runtime), and returns once it runs: the new process is neither
// waited for nor kept. A program that cannot be run (exec fails) is the
// user's text naming the file and the system's error.
std::expected<void, std::string> relaunch(const std::filesystem::path& target);

}  // namespace kel::launcher
