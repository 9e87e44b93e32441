#pragma once
// Free space of the file system that holds a path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace kel::platform {

// Bytes an unprivileged process may still write on the file system of `path`.
std::expected<std::uint64_t, std::error_code> free_disk_space(const std::filesystem::path& path);
// The same for the file system of an open file or folder.
std::expected<std::uint64_t, std::error_code> free_disk_space(int fd);

}  // namespace kel::platform
