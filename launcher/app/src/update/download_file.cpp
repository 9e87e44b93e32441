#include "update/download_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kel/platform/errno_code.hpp"

namespace kel::launcher {
namespace {

constexpr std::string_view kSuffix = ".kel-update";
constexpr std::string_view kRandomPart = "XXXXXX";  // mkostemps puts letters and digits there
// A name that a clean-up takes in the instant between its creation and its
// lock is given up for another; more than a few in a row means a fault.
constexpr int kCreateAttempts = 8;

bool is_random_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::expected<platform::FileLock, std::error_code> lock_without_waiting(int fd) {
  UniqueFd second(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!second) return std::unexpected(platform::errno_code());
  return platform::FileLock::take(std::move(second), platform::FileLock::Wait::never);
}

void remove_if_named(const std::filesystem::path& path, int fd) {
  if (names_open_file(path, fd)) ::unlink(path.c_str());
}

}  // namespace

bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(open_file, named);
}

bool is_download_name(std::string_view name, std::string_view target_name) {
  const std::size_t size = 1 + target_name.size() + 1 + kRandomPart.size() + kSuffix.size();
  if (name.size() != size || name[0] != '.' || name.substr(1, target_name.size()) != target_name ||
      name[1 + target_name.size()] != '.' || !name.ends_with(kSuffix))
    return false;
  const std::string_view random = name.substr(2 + target_name.size(), kRandomPart.size());
  return std::all_of(random.begin(), random.end(), is_random_char);
}

std::expected<DownloadFile, std::error_code> DownloadFile::create(const std::filesystem::path& target) {
  const std::string pattern =
      (folder_of(target) / ("." + target.filename().string() + "." + std::string(kRandomPart) + std::string(kSuffix)))
          .string();
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = pattern;
    // O_EXCL inside: a name already there, a link above all, is never opened.
    UniqueFd fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
    if (!fd) return std::unexpected(platform::errno_code());
    auto lock = lock_without_waiting(fd.get());
    // Locked while the name still leads to it: from now on no clean-up takes it.
    if (lock && names_open_file(name, fd.get())) return DownloadFile(std::move(name), std::move(fd), std::move(*lock));
    if (!lock && lock.error() != std::errc::operation_would_block) {
      remove_if_named(name, fd.get());
      return std::unexpected(lock.error());
    }
    // A clean-up took it for a leftover and removes it; try another name.
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

DownloadFile::~DownloadFile() {
  if (fd_) remove_if_named(path_, fd_.get());
}

void remove_stale_downloads(const std::filesystem::path& target) {
  const std::string target_name = target.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder_of(target), ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::path& path = entries->path();
    if (!is_download_name(path.filename().string(), target_name)) continue;
    // Not followed if a link, never blocked on if a pipe.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat file {};
    if (!fd || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) continue;
    // A live apply holds its file's lock: what can be locked was left behind.
    auto lock = lock_without_waiting(fd.get());
    if (lock) remove_if_named(path, fd.get());
  }
}

}  // namespace kel::launcher
