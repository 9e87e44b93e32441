/*
 * Takes a shared or exclusive flock on an open file and hands its descriptor to the returned
 * FileLock.
 */
#include "kel/platform/file_lock.hpp"

#include <sys/file.h>

#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel::platform {

std::expected<FileLock, std::error_code> FileLock::take(UniqueFd file, Wait wait, Kind kind) {
  int operation = kind == Kind::shared ? LOCK_SH : LOCK_EX;
  // With LOCK_NB a conflicting lock fails at once with EWOULDBLOCK.
  if (wait == Wait::never) operation |= LOCK_NB;
  if (retry_on_eintr([&] { return ::flock(file.get(), operation); }) != 0) return std::unexpected(errno_code());
  return FileLock(std::move(file));
}

}  // namespace kel::platform
