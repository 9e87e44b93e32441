#pragma once
// Replacing one of the launcher's small JSON files as a whole.
//
// The new bytes go to a sibling whose extension is replaced by "tmp", are put
// on the disk, and are then renamed over the target, so the target holds its
// old or its complete new content even after a power loss. Writers in other
// launcher processes are kept out by a lock on a sibling ".lock" file, so two
// copies never publish a mix of their bytes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kel/launcher/store_error.hpp"
#include "kel/platform/file_lock.hpp"

namespace kel::launcher {

// The lock of `target`: its ".lock" sibling's, waited for while another
// holder has it.
std::expected<platform::FileLock, StoreError> lock_target(const std::filesystem::path& target);

// The most that is read of settings.json or session.json: far above any real
// one, and a bound on what an odd file in their place can cost.
inline constexpr std::size_t kMaxOwnFileBytes = std::size_t{4} << 20;

// The whole content of one of the launcher's small files: a regular file,
// opened without waiting (a FIFO in its place must not stop the launcher) and
// read up to kMaxOwnFileBytes. A file that is not there gives an error for
// which own_file_missing is true; anything else is a file that cannot be read.
std::expected<std::string, std::error_code> read_own_file(const std::filesystem::path& path);
bool own_file_missing(const std::error_code& error);

std::filesystem::path sibling_with_extension(const std::filesystem::path& target, std::string_view extension);

// Creates the parent folders, then writes, syncs and renames; the caller holds
// the target's FileLock.
std::expected<void, StoreError> write_atomic_locked(const std::filesystem::path& target, std::string_view bytes);
// The same, taking the lock itself.
std::expected<void, StoreError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kel::launcher
