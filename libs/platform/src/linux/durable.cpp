/*
 * Flushes files, folders and whole file systems to storage, with folder flushes going through the
 * file flush and forgiving two of its errors.
 */
#include "kel/platform/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel::platform {

std::expected<void, std::error_code> sync_fd(int fd) {
  if (retry_on_eintr([&] { return ::fsync(fd); }) != 0) return std::unexpected(errno_code());
  return {};
}

std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  // A folder can only be opened for reading, which is enough for fsync.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  auto r = sync_dir_fd(fd);
  ::close(fd);
  return r;
}

std::expected<void, std::error_code> sync_dir_fd(int dir_fd) {
  auto r = sync_fd(dir_fd);
  // Some file systems cannot flush a folder; the data itself is already safe.
  if (!r && (r.error().value() == EINVAL || r.error().value() == EROFS)) return {};
  return r;
}

// A length of 0 reaches to the end of the file. This starts writing dirty pages without waiting
// for them to finish, so durability still needs sync_fd.
void start_writeback(int fd) noexcept { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::expected<void, std::error_code> sync_filesystem(int fd) {
  if (::syncfs(fd) != 0) return std::unexpected(errno_code());
  return {};
}

}  // namespace kel::platform
