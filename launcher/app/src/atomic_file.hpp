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

namespace kel::launcher {

// Holds the lock of `target` (flock on its ".lock" sibling) while alive.
class FileLock {
 public:
  static std::expected<FileLock, StoreError> acquire(const std::filesystem::path& target);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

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
