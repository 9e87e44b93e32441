#include "update/apply.hpp"

#include <unistd.h>

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/sha256.hpp"
#include "kel/launcher/build_settings.hpp"
#include "update/download_file.hpp"
#include "update/replace_executable.hpp"

namespace kel::launcher {
namespace {

// Writes the build's body into a download file of its own, created once the
// answer's status is known, and stops as soon as the body runs past the
// signed size. The file goes with the sink unless it was swapped in.
class BuildSink final : public UpdateSink {
 public:
  BuildSink(const std::filesystem::path& target, std::uint64_t signed_size)
      : target_(target), signed_size_(signed_size) {}

  bool open(const http::Head&) override {
    auto created = DownloadFile::create(target_);
    if (!created) {
      failure_ = fmt::format("cannot write next to the launcher ({}): {}", target_.string(),
                             io_error_text(created.error()));
      return false;
    }
    file_.emplace(std::move(*created));
    return true;
  }

  bool write(std::string_view bytes) override {
    // A longer body cannot match; ending here keeps a hostile or broken
    // server from filling the disk.
    if (bytes.size() > signed_size_ - written_) {
      failure_ = std::string(kUpdateMismatch);
      return false;
    }
    if (auto written = write_all(file_->fd(), bytes); !written) {
      failure_ = fmt::format("write {}: {}", file_->path().string(), io_error_text(written.error()));
      return false;
    }
    written_ += bytes.size();
    return true;
  }

  std::string failure() const override { return failure_; }

  // The download file: there once update_get has succeeded.
  const DownloadFile& file() const { return *file_; }

 private:
  const std::filesystem::path& target_;
  std::uint64_t signed_size_;
  std::uint64_t written_ = 0;
  std::optional<DownloadFile> file_;
  std::string failure_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release,
                                                                        const ApplyOptions& options) {
  auto found = release.platforms.find(kThisPlatform);
  if (found == release.platforms.end()) return std::unexpected(std::string(kNoBuildForPlatform));
  const LauncherBuild& build = found->second;
  const std::filesystem::path& target = options.target;

  // Nothing ever resumes what a killed apply left: it only fills the disk.
  remove_stale_downloads(target);
  BuildSink sink(target, build.size);
  if (auto fetched = update_get(build.url, options.http, sink, kBuildLeftHttps); !fetched)
    return std::unexpected(std::move(fetched.error()));

  // Checked, given its mode and renamed through the one descriptor it was
  // written with: what is swapped in is exactly what was hashed.
  const DownloadFile& file = sink.file();
  const auto read_error = [&](const std::error_code& error) {
    return std::unexpected(fmt::format("read {}: {}", file.path().string(), io_error_text(error)));
  };
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return read_error(errno_code());
  auto digest = sha256_fd(file.fd());
  if (!digest) return read_error(digest.error());
  if (digest->sha256 != build.sha256 || digest->length != build.size)
    return std::unexpected(std::string(kUpdateMismatch));

  if (auto replaced = replace_executable(file.fd(), file.path(), target); !replaced)
    return std::unexpected(std::move(replaced.error()));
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
