#include "update/replace_executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "kel/base/io_error.hpp"
#include "kel/platform/durable.hpp"

namespace kel::launcher {

std::expected<void, std::string> replace_executable(int new_fd, const std::filesystem::path& new_file,
                                                    const std::filesystem::path& target) {
  struct stat old_file {};
  if (::stat(target.c_str(), &old_file) != 0) return std::unexpected(io_error_text(errno_code()));
  if (::fchmod(new_fd, old_file.st_mode & 07777) != 0) return std::unexpected(io_error_text(errno_code()));
  if (auto synced = platform::sync_fd(new_fd); !synced) return std::unexpected(io_error_text(synced.error()));
  struct stat checked {};
  struct stat named {};
  if (::fstat(new_fd, &checked) != 0 || ::lstat(new_file.c_str(), &named) != 0)
    return std::unexpected(io_error_text(errno_code()));
  if (checked.st_dev != named.st_dev || checked.st_ino != named.st_ino)
    return std::unexpected(fmt::format("{} was replaced while it was checked", new_file.string()));
  if (std::rename(new_file.c_str(), target.c_str()) != 0) return std::unexpected(io_error_text(errno_code()));
  // The swap is done; a folder that cannot be flushed does not undo it.
  (void)platform::sync_dir(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
  return {};
}

}  // namespace kel::launcher
