#pragma once
// Swapping a verified build in for an executable on Linux: the new file takes
// the target's permission bits, is flushed, and is renamed over the target in
// one step. A process running the old file keeps its image.
//
// The new file is handled through the descriptor it was checked with, and
// renamed only while its name still leads to that very file.

#include <expected>
#include <filesystem>
#include <string>

namespace kel::launcher {

// `new_fd` is open on `new_file`. Nothing, or the operating system's text;
// on failure the target is unchanged.
std::expected<void, std::string> replace_executable(int new_fd, const std::filesystem::path& new_file,
                                                    const std::filesystem::path& target);

}  // namespace kel::launcher
