#include "kel/platform/file_lock.hpp"

#include <sys/file.h>

#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel::platform {

std::expected<FileLock, std::error_code> FileLock::take(UniqueFd file, Wait wait) {
  const int operation = wait == Wait::never ? LOCK_EX | LOCK_NB : LOCK_EX;
  if (retry_on_eintr([&] { return ::flock(file.get(), operation); }) != 0) return std::unexpected(errno_code());
  return FileLock(std::move(file));
}

}  // namespace kel::platform
