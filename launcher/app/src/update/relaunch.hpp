#pragma once
// Starting the launcher again after an update.

#include <filesystem>

namespace kel::launcher {

// Starts `target` with no arguments, the current working folder, our
// standard streams and the cleaned environment (no KEL_* variable, nothing of
// an AppImage runtime), and returns at once: the new process is neither
// waited for nor kept, and a start that fails is ignored.
void relaunch(const std::filesystem::path& target);

}  // namespace kel::launcher
