#pragma once
// Replacing one of the launcher's small JSON files as a whole.
//
// The new bytes go to a sibling whose extension is replaced by "tmp", are put
// on the disk, and are then renamed over the target, so the target holds its
// old or its complete new content even after a power loss. Writers in other
// launcher processes are kept out by a lock on a sibling ".lock" file, so two
// copies never publish a mix of their bytes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kel/launcher/store_error.hpp"
#include "kel/platform/file_lock.hpp"

namespace kel::launcher {

// The lock of `target`: its ".lock" sibling's, waited for while another
// holder has it.
std::expected<platform::FileLock, StoreError> lock_target(const std::filesystem::path& target);

enum class ReadOutcome { ok, missing, unreadable };
// The whole content of a small file.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& out);

std::filesystem::path sibling_with_extension(const std::filesystem::path& target, std::string_view extension);

// Creates the parent folders, then writes, syncs and renames; the caller holds
// the target's FileLock.
std::expected<void, StoreError> write_atomic_locked(const std::filesystem::path& target, std::string_view bytes);
// The same, taking the lock itself.
std::expected<void, StoreError> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kel::launcher
