/*
 * Puts a checked file in the target's place, leaving the target untouched until the rename. Mode
 * and flush go through the descriptor, but rename works only by name, so the name is compared with
 * the descriptor right before it.
 */
#include "update/replace_executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "kel/base/io_error.hpp"
#include "kel/platform/durable.hpp"
#include "update/download_file.hpp"

namespace kel::launcher {
namespace {

// The system's error of a step, with the file it concerns.
std::unexpected<std::string> failed(std::string_view step, const std::filesystem::path& file,
                                    const std::error_code& error) {
  return std::unexpected(fmt::format("{} {}: {}", step, file.string(), io_error_text(error)));
}

}  // namespace

std::expected<void, std::string> replace_executable(int new_fd, const std::filesystem::path& new_file,
                                                    const std::filesystem::path& target) {
  struct stat old_file {};
  if (::stat(target.c_str(), &old_file) != 0) return failed("inspect", target, errno_code());
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755.
  if (::fchmod(new_fd, old_file.st_mode & 07777) != 0) return failed("set the mode of", new_file, errno_code());
  // Flushed before the rename, or a crash could leave the target's name on incomplete contents.
  if (auto synced = platform::sync_fd(new_fd); !synced) return failed("flush", new_file, synced.error());
  if (!names_open_file(new_file, new_fd))
    return std::unexpected(fmt::format("{} was replaced while it was checked", new_file.string()));
  // Atomic, but only within one file system: a new file on another one fails here.
  if (std::rename(new_file.c_str(), target.c_str()) != 0) return failed("replace", target, errno_code());
  // The swap is done; a folder that cannot be flushed does not undo it.
  (void)platform::sync_dir(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
  return {};
}

}  // namespace kel::launcher
