#pragma once
// The install folder's lock: the operating system's lock (flock) on the
// folder itself, so it ends with the process however that ends, and nothing
// of it lives in ".kel": an uninstall removes ".kel" whole while it holds the
// lock, also on file systems that keep a removed file while it is open (FUSE
// renames it ".fuse_hidden…" and the folder cannot go).
//
// A task (install, repair, verify, uninstall) holds it exclusively for its
// whole run. A game started from the folder holds it shared for as long as
// the game runs, so a task of another launcher process is refused meanwhile,
// and a game cannot start while a task of another process works there. The
// descriptor is opened close-on-exec: no game ever holds it.

#include <expected>
#include <filesystem>
#include <system_error>

#include "kel/platform/file_lock.hpp"
#include "kel/platform/unique_fd.hpp"

namespace kel::install {

enum class LockErrc {
  busy = 1,      // "another launcher is working in this install folder"
  game_running,  // "close the game first"
};
const std::error_category& lock_category();
inline std::error_code make_error_code(LockErrc e) { return {static_cast<int>(e), lock_category()}; }

// Owns the folder's open descriptor (fd()), on which the lock is held. All
// work under the lock is done beneath that descriptor: the lock and the work
// are on one folder, whatever its path names later (a folder renamed, a link
// put in its place).
using InstallLock = platform::FileLock;

// Whether `path` names the open folder `folder_fd` (device and inode), for a
// step that must use the path again.
bool names_folder(const std::filesystem::path& path, int folder_fd);

// For a task: exclusive, without waiting. A game running from the folder
// gives LockErrc::game_running, a task of another run (this process or
// another) LockErrc::busy; a folder that cannot be opened gives the system's
// error. Creates nothing.
std::expected<InstallLock, std::error_code> lock_install_dir(const std::filesystem::path& root);
// The same on the folder already opened from `root`, so that what was read
// there before the lock was read in the folder that is locked.
std::expected<InstallLock, std::error_code> lock_install_dir(const std::filesystem::path& root,
                                                             platform::UniqueFd opened);

// For a game that runs from the folder: shared, without waiting; a task
// working there gives LockErrc::busy.
std::expected<InstallLock, std::error_code> lock_install_dir_to_play(const std::filesystem::path& root);

// Tests only: called between opening the folder and locking it.
using LockHook = void (*)(const std::filesystem::path& root);
void set_lock_hook_for_testing(LockHook hook);

}  // namespace kel::install

template <>
struct std::is_error_code_enum<kel::install::LockErrc> : std::true_type {};
