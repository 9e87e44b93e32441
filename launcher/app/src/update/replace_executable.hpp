#pragma once
// Swapping a verified build in for an executable on Linux: the new file takes
// the target's permission bits, is flushed, and is renamed over the target in
// one step. A process running the old file keeps its image.

#include <expected>
#include <filesystem>
#include <string>

namespace kel::launcher {

// Nothing, or the operating system's text; on failure the target is unchanged.
std::expected<void, std::string> replace_executable(const std::filesystem::path& new_file,
                                                    const std::filesystem::path& target);

}  // namespace kel::launcher
