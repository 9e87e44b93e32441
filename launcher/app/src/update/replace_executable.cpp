#include "update/replace_executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/durable.hpp"

namespace kel::launcher {

std::expected<void, std::string> replace_executable(const std::filesystem::path& new_file,
                                                    const std::filesystem::path& target) {
  struct stat old_file {};
  if (::stat(target.c_str(), &old_file) != 0) return std::unexpected(io_error_text(errno_code()));
  UniqueFd fd(::open(new_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_text(errno_code()));
  if (::fchmod(fd.get(), old_file.st_mode & 07777) != 0) return std::unexpected(io_error_text(errno_code()));
  if (auto synced = platform::sync_fd(fd.get()); !synced) return std::unexpected(io_error_text(synced.error()));
  fd.reset();
  if (std::rename(new_file.c_str(), target.c_str()) != 0) return std::unexpected(io_error_text(errno_code()));
  // The swap is done; a folder that cannot be flushed does not undo it.
  (void)platform::sync_dir(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
  return {};
}

}  // namespace kel::launcher
