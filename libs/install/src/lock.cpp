/*
 * Locks the install folder through its own descriptor, without waiting: exclusively for work on
 * the folder, shared for play. Each take opens the folder, locks it and only then checks that the
 * path still names it. When an exclusive lock is refused, a second, shared attempt tells a running
 * game from another launcher.
 */
#include "kel/install/lock.hpp"

#include <sys/stat.h>

#include <atomic>

#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"

namespace kel::install {

namespace {

class LockCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-install-lock"; }
  std::string message(int code) const override {
    switch (static_cast<LockErrc>(code)) {
      case LockErrc::busy: return "another launcher is working in this install folder";
      case LockErrc::game_running: return "close the game first";
    }
    return "unknown error";
  }
};

std::atomic<LockHook> g_hook{nullptr};

using Kind = platform::FileLock::Kind;

bool held_elsewhere(const std::error_code& ec) { return ec == std::errc::operation_would_block; }

// The lock of the folder that `root` names when the lock is taken. A folder
// removed (and perhaps made anew) by another launcher between the open and
// the lock is not the one this run would work in: that is reported busy.
std::expected<InstallLock, std::error_code> take(const std::filesystem::path& root, UniqueFd dir, Kind kind) {
  // Runs after the folder is open and before it is locked, so a test can swap the folder in that
  // gap.
  if (auto hook = g_hook.load(std::memory_order_relaxed)) hook(root);
  auto lock = platform::FileLock::take(std::move(dir), platform::FileLock::Wait::never, kind);
  if (!lock) return lock;
  if (!names_folder(root, lock->fd())) return std::unexpected(make_error_code(LockErrc::busy));
  return lock;
}

std::expected<InstallLock, std::error_code> take(const std::filesystem::path& root, Kind kind) {
  auto dir = platform::open_dir(root);
  if (!dir) return std::unexpected(dir.error());
  return take(root, UniqueFd(*dir), kind);
}

// With a game's shared lock in place the exclusive attempt fails and the shared one succeeds:
// game_running. With another exclusive holder both fail: busy. The shared lock is a temporary that
// ends with the condition. Errors other than a held lock pass through unchanged.
std::expected<InstallLock, std::error_code> exclusive(const std::filesystem::path& root,
                                                      std::expected<InstallLock, std::error_code> lock) {
  if (lock || !held_elsewhere(lock.error())) return lock;
  // Only shared holders, that is games, let a shared lock through.
  if (take(root, Kind::shared)) return std::unexpected(make_error_code(LockErrc::game_running));
  return std::unexpected(make_error_code(LockErrc::busy));
}

}  // namespace

const std::error_category& lock_category() {
  // Error codes compare categories by address, so there must be one instance.
  static const LockCategory category;
  return category;
}

// Device and inode together identify a folder. ::stat follows links, so a path that is a link to
// the folder matches; a path that is gone does not.
bool names_folder(const std::filesystem::path& path, int folder_fd) {
  struct stat folder{};
  struct stat named{};
  return ::fstat(folder_fd, &folder) == 0 && ::stat(path.c_str(), &named) == 0 && folder.st_dev == named.st_dev &&
         folder.st_ino == named.st_ino;
}

std::expected<InstallLock, std::error_code> lock_install_dir(const std::filesystem::path& root) {
  return exclusive(root, take(root, Kind::exclusive));
}

std::expected<InstallLock, std::error_code> lock_install_dir(const std::filesystem::path& root, UniqueFd opened) {
  return exclusive(root, take(root, std::move(opened), Kind::exclusive));
}

// Shared locks do not exclude each other, so a refusal here means an exclusive holder, and no
// second attempt is needed.
std::expected<InstallLock, std::error_code> lock_install_dir_to_play(const std::filesystem::path& root) {
  auto lock = take(root, Kind::shared);
  if (!lock && held_elsewhere(lock.error())) return std::unexpected(make_error_code(LockErrc::busy));
  return lock;
}

void set_lock_hook_for_testing(LockHook hook) { g_hook.store(hook); }

}  // namespace kel::install
