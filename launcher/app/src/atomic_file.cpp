/*
 * Reads small files whole and replaces them by writing a sibling and renaming it over the target.
 * Writers take the lock first, since they share one temporary name per target.
 */
#include "kel/launcher/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/durable.hpp"

namespace kel::launcher {
namespace fs = std::filesystem;

namespace {

StoreError os_error(int err) { return {io_error_text(std::error_code(err, std::generic_category()))}; }

}  // namespace

// `out` is untouched when the open fails, but holds a partial content when a later read fails.
ReadOutcome read_whole_file(const fs::path& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::missing : ReadOutcome::unreadable;
  out.clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::unreadable;
    if (n == 0) return ReadOutcome::ok;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The dot is added here: "settings.json" with "tmp" gives "settings.tmp". Targets that differ only
// in extension share these siblings, and so one lock.
fs::path sibling_with_extension(const fs::path& target, std::string_view extension) {
  fs::path p = target;
  p.replace_extension(extension);
  return p;
}

std::expected<FileLock, StoreError> FileLock::acquire(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(StoreError{io_error_text(ec)});
  fs::path lock_path = sibling_with_extension(target, "lock");
  // The lock sits on a sibling because the rename replaces the target's inode. O_CLOEXEC keeps a
  // started program from holding the lock on through an inherited descriptor.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return FileLock(fd.release());
}

// The source is left with -1, so only one destructor closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

std::expected<void, StoreError> write_atomic_locked(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(StoreError{io_error_text(ec)});

  const fs::path tmp = sibling_with_extension(target, "tmp");
  {
    // O_TRUNC drops what an interrupted write left behind. O_NOFOLLOW refuses a symbolic link at
    // this name.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(os_error(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error(errno));
      if (n == 0) return std::unexpected(StoreError{io_error_text(make_error_code(IoErrc::write_zero))});
      // A write may take only a part: of 10000 bytes with 4096 taken, the next starts at 4096 with
      // 5904 left.
      done += static_cast<std::size_t>(n);
    }
    // On the disk before the rename: a crash must not leave an empty file.
    if (auto synced = platform::sync_fd(fd.get()); !synced)
      return std::unexpected(StoreError{io_error_text(synced.error())});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  (void)platform::sync_dir(parent);  // the rename itself; the content is safe either way
  return {};
}

// Don't call this while holding the target's lock: flock treats a second open as another holder,
// so it would wait for itself.
std::expected<void, StoreError> write_atomic(const fs::path& target, std::string_view bytes) {
  auto lock = FileLock::acquire(target);
  if (!lock) return std::unexpected(lock.error());
  return write_atomic_locked(target, bytes);
}

}  // namespace kel::launcher
