#pragma once
// The file that one apply downloads the new build into: beside the target,
// hidden, named ".{target's name}.{six random letters or digits}.kel-update".
// It is created exclusively, so no two applies (of two launchers started
// from one file, say) ever share it, and its name is always longer than the
// target's, so it is never the target. Its creator holds an exclusive lock
// on it for as long as it has it open: a file of that name that nobody
// holds was left by an apply that was killed, and the next apply removes it.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kel/base/unique_fd.hpp"
#include "kel/platform/file_lock.hpp"

namespace kel::launcher {

class DownloadFile {
 public:
  // A new, empty file beside `target`, open for reading and writing, mode
  // 0600; the system's error when none can be made.
  static std::expected<DownloadFile, std::error_code> create(const std::filesystem::path& target);

  DownloadFile(DownloadFile&&) = default;
  DownloadFile& operator=(DownloadFile&&) = delete;
  // Removes the file while its name still leads to it: nothing once it has
  // been renamed over the target.
  ~DownloadFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  DownloadFile(std::filesystem::path path, UniqueFd fd, platform::FileLock lock)
      : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
  // Held through a second descriptor of the same open file, so that it lasts
  // exactly as long as the file stays open here.
  platform::FileLock lock_;
};

// Whether `name` is one of the names that DownloadFile gives beside a target
// named `target_name`.
bool is_download_name(std::string_view name, std::string_view target_name);

// Whether `path` names the very file that `fd` is open on.
bool names_open_file(const std::filesystem::path& path, int fd);

// Removes the download files beside `target` that earlier applies left:
// regular files of this user under a download name that no live apply
// holds. Anything else is left alone, and a failure removes nothing.
void remove_stale_downloads(const std::filesystem::path& target);

}  // namespace kel::launcher
