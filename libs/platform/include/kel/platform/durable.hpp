#pragma once
// Putting written data on the disk: a file's contents, and a folder's entries
// (so that a rename inside it survives a crash).

#include <expected>
#include <filesystem>
#include <system_error>

namespace kel::platform {

std::expected<void, std::error_code> sync_fd(int fd);
// Flushes the entries of a folder: after a rename or create inside it.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);
// The same for a folder already open.
std::expected<void, std::error_code> sync_dir_fd(int dir_fd);

}  // namespace kel::platform
