/*
 * Reads the launcher's small files within a size limit and replaces them under a lock.
 * write_atomic takes the lock and calls write_atomic_locked; a caller that must read, change and
 * write as one step holds lock_target's result itself and calls the latter.
 */
#include "state/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kel/base/atomic_file.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/regular_file.hpp"

namespace kel::launcher {
namespace fs = std::filesystem;

namespace {

StoreError os_error(int err) { return {io_error_text(errno_code(err))}; }

}  // namespace

std::expected<std::string, std::error_code> read_own_file(const fs::path& path) {
  return platform::read_regular_file(path, kMaxOwnFileBytes);
}

// not_a_directory means that a parent in the path is a plain file, so the target cannot exist
// either.
bool own_file_missing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// The extension is replaced, not added: settings.json gives settings.lock. Targets that differ
// only in extension therefore share one lock file.
fs::path sibling_with_extension(const fs::path& target, std::string_view extension) {
  fs::path p = target;
  p.replace_extension(extension);
  return p;
}

std::expected<platform::FileLock, StoreError> lock_target(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(StoreError{io_error_text(ec)});
  fs::path lock_path = sibling_with_extension(target, "lock");
  // The folder must exist by now, as O_CREAT makes only the file. O_NOFOLLOW refuses a symbolic
  // link in the lock's place, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  auto lock = platform::FileLock::take(std::move(fd), platform::FileLock::Wait::until_free);
  if (!lock) return std::unexpected(StoreError{io_error_text(lock.error())});
  return std::move(*lock);
}

std::expected<void, StoreError> write_atomic_locked(const fs::path& target, std::string_view bytes) {
  // Private to the user; the config folder may be a link (dotfile managers).
  auto written = write_file_atomically(target, bytes, {.mode = 0600});
  if (!written) return std::unexpected(StoreError{io_error_text(written.error())});
  return {};
}

std::expected<void, StoreError> write_atomic(const fs::path& target, std::string_view bytes) {
  // Held in a local, so the lock lasts until the write has returned.
  auto lock = lock_target(target);
  if (!lock) return std::unexpected(lock.error());
  return write_atomic_locked(target, bytes);
}

}  // namespace kel::launcher
