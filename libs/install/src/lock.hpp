#pragma once
// One launcher process at a time per install folder: a lock on ".kel/lock",
// held for the length of an install, repair, verify or uninstall. The lock is
// the operating system's (flock), so it ends with the process however it ends.

#include <expected>
#include <filesystem>
#include <system_error>

#include "kel/platform/file_lock.hpp"

namespace kel::install {

enum class LockErrc {
  busy = 1,  // "another launcher is working in this install folder"
};
const std::error_category& lock_category();
inline std::error_code make_error_code(LockErrc e) { return {static_cast<int>(e), lock_category()}; }

using InstallLock = platform::FileLock;

// Creates ".kel" when missing and takes the lock without waiting; a lock held
// elsewhere (another process, or another run in this one) gives LockErrc::busy.
std::expected<InstallLock, std::error_code> lock_install_dir(const std::filesystem::path& root);

}  // namespace kel::install

template <>
struct std::is_error_code_enum<kel::install::LockErrc> : std::true_type {};
