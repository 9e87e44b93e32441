#include "update/apply.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/sha256.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/launcher/build_settings.hpp"
#include "update/replace_executable.hpp"
#include "kel/platform/durable.hpp"

namespace kel::launcher {
namespace {

// Writes the build's body into the download file, created once the answer's
// status is known, and stops as soon as the body runs past the signed size.
class DownloadFile final : public UpdateSink {
 public:
  DownloadFile(std::filesystem::path path, const std::filesystem::path& target, std::uint64_t signed_size)
      : path_(std::move(path)), target_(target), signed_size_(signed_size) {}

  bool open(const http::Head&) override {
    // Made fresh: whatever an earlier apply left, or anyone planted, under
    // this name (a link above all) is removed, never written through.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return cannot_write();
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return cannot_write();
    return true;
  }

  bool write(std::string_view bytes) override {
    // A longer body cannot match; ending here keeps a hostile or broken
    // server from filling the disk.
    if (bytes.size() > signed_size_ - written_) {
      too_long_ = true;
      failure_ = std::string(kUpdateMismatch);
      return false;
    }
    if (auto written = write_all(fd_.get(), bytes); !written) {
      failure_ = io_error_text(written.error());
      return false;
    }
    written_ += bytes.size();
    return true;
  }

  std::string failure() const override { return failure_; }

  bool cannot_write() {
    failure_ = fmt::format("cannot write next to the launcher ({}): {}", target_.string(), io_error_text(errno_code()));
    return false;
  }

  bool too_long() const { return too_long_; }
  UniqueFd& fd() { return fd_; }

 private:
  std::filesystem::path path_;
  const std::filesystem::path& target_;
  std::uint64_t signed_size_;
  std::uint64_t written_ = 0;
  bool too_long_ = false;
  UniqueFd fd_;
  std::string failure_;
};

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::expected<std::filesystem::path, std::string> update_target(std::optional<std::string_view> appimage) {
  if (appimage && !appimage->empty()) return std::filesystem::path(*appimage);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return exe;
}

std::expected<std::filesystem::path, std::string> update_target() {
  const char* appimage = std::getenv("APPIMAGE");
  return update_target(appimage != nullptr ? std::optional<std::string_view>(appimage) : std::nullopt);
}

std::filesystem::path update_download_path(const std::filesystem::path& target) {
  std::filesystem::path path = target;
  path.replace_extension("kel-update");
  return path;
}

std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release,
                                                                        const ApplyOptions& options) {
  auto found = release.platforms.find(kThisPlatform);
  if (found == release.platforms.end()) return std::unexpected(std::string(kNoBuildForPlatform));
  const LauncherBuild& build = found->second;
  const std::filesystem::path& target = options.target;
  const std::filesystem::path download = update_download_path(target);

  DownloadFile file(download, target, build.size);
  if (auto fetched = update_get(build.url, options.http, file); !fetched) {
    if (file.too_long()) {
      file.fd().reset();
      remove_quietly(download);
    }
    // A transfer that broke off leaves its file; the next apply removes it first.
    return std::unexpected(std::move(fetched.error()));
  }

  // Checked, given its mode and renamed through the one descriptor it was
  // written with: what is swapped in is exactly what was hashed.
  const int fd = file.fd().get();
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_error_text(errno_code()));
  auto digest = sha256_fd(fd);
  if (!digest) return std::unexpected(io_error_text(digest.error()));
  if (digest->sha256 != build.sha256 || digest->length != build.size) {
    file.fd().reset();
    remove_quietly(download);
    return std::unexpected(std::string(kUpdateMismatch));
  }

  if (auto replaced = replace_executable(fd, download, target); !replaced) return std::unexpected(std::move(replaced.error()));
  file.fd().reset();
  remove_quietly(download);  // already moved on Linux; whatever is left is not needed
  return target;
}

std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release) {
  if (release.platforms.find(kThisPlatform) == release.platforms.end())
    return std::unexpected(std::string(kNoBuildForPlatform));
  auto target = update_target();
  if (!target) return std::unexpected(std::move(target.error()));
  return apply_launcher_update(release, ApplyOptions{std::move(*target), UpdateHttpOptions{KEL_FEED_CA_FILE}});
}

}  // namespace kel::launcher
