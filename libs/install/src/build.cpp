#include "build.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "kel/base/file_writer.hpp"
#include "kel/install/paths.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/mapped_file.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/delta/decode.hpp"
#include "kel/install/object_formats.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/regular_file.hpp"
#include "failure.hpp"

namespace kel::install {

namespace {

constexpr std::size_t kOutputBuffer = 1 << 20;
constexpr std::size_t kCopyBuffer = 8192;

// The object `to` while it is written into "obj", as "<hex>.part"; removed
// unless it gets its final name "<hex>".
class PartFile {
 public:
  PartFile(int obj_fd, const Sha256& to) : obj_fd_(obj_fd), final_name_(to.hex()), name_(final_name_ + ".part") {}
  ~PartFile() {
    if (created_ && !published_) (void)::unlinkat(obj_fd_, name_.c_str(), 0);  // a failure to delete is ignored
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Created afresh: an old ".part" (or a link put in its place) is replaced.
  std::expected<BufferedWriter, InstallError> create(std::size_t buffer_size) {
    auto fd = platform::create_exclusive(obj_fd_, name_);
    if (!fd) return std::unexpected(io_error(fd.error()));
    created_ = true;
    return BufferedWriter(UniqueFd(*fd), buffer_size);
  }
  std::expected<void, InstallError> publish() {
    if (::renameat(obj_fd_, name_.c_str(), obj_fd_, final_name_.c_str()) != 0) {
      return std::unexpected(io_error(errno_code()));
    }
    published_ = true;
    return {};
  }

 private:
  int obj_fd_;
  std::string final_name_;
  std::string name_;
  bool created_ = false;
  bool published_ = false;
};

std::optional<std::string> base_path_for(const FileDigests& local, const Sha256& from) {
  for (const auto& [path, digest] : local) {
    if (digest == from) return path;
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, InstallError> build_object(int root_fd, const StagingFolders& staging, const FileDigests& local,
                                               const PlanItem& item) {
  const int dl_fd = staging.dl.get();
  const std::string stored_name = item.stored_sha256.hex();
  PartFile part(staging.obj.get(), item.to);
  auto out = part.create(kOutputBuffer);
  if (!out) return std::unexpected(out.error());

  // The plan's size bounds what a build may write, so a broken or hostile
  // object cannot fill the disk; a shorter output is judged by its digest.
  std::optional<delta::Output> written;
  if (const auto* blob = std::get_if<BlobSource>(&item.source)) {
    auto input = platform::open_beneath(dl_fd, stored_name, O_RDONLY);
    if (!input) return std::unexpected(io_error(input.error()));
    auto decoded = delta::decode_blob(UniqueFd(*input), to_delta(blob->enc), std::move(*out), item.size);
    if (!decoded) return std::unexpected(io_error(decoded.error()));
    written = *decoded;
  } else {
    const auto& patch = std::get<PatchSource>(item.source);
    auto base_path = base_path_for(local, patch.from);
    if (!base_path) return false;
    if (auto checked = check_relative_path(*base_path); !checked) {
      return std::unexpected(io_error(errno_code(EINVAL), fmt_path_error(checked.error())));
    }
    // Only a regular file reached without a link serves as a base.
    auto base_file = platform::open_regular_beneath(root_fd, *base_path);
    if (!base_file) {
      if (not_inside(base_file.error()) || base_file.error() == IoErrc::not_regular_file) return false;
      return std::unexpected(io_error(base_file.error()));
    }
    auto base = map_fd(base_file->get());
    if (!base) return std::unexpected(io_error(base.error()));
    base_file->reset();
    // The recorded digest is not trusted: the file may have changed since.
    if (Sha256::of(base->bytes()) != patch.from) return false;
    auto patch_fd = platform::open_beneath(dl_fd, stored_name, O_RDONLY);
    if (!patch_fd) return std::unexpected(io_error(patch_fd.error()));
    auto applied = delta::apply_patch(base->bytes(), UniqueFd(*patch_fd), to_delta(patch.format), patch.window_log,
                                      std::move(*out), item.size);
    if (!applied) return false;  // a patch that cannot be used is not an error of the run
    written = *applied;
  }

  if (written->sha256 != item.to) {
    if (std::holds_alternative<PatchSource>(item.source)) return false;
    return std::unexpected(io_error(std::make_error_code(std::errc::io_error),
                                    fmt::format("{} decoded to the wrong hash", item.to.hex())));
  }
  if (auto published = part.publish(); !published) return std::unexpected(published.error());
  (void)::unlinkat(dl_fd, stored_name.c_str(), 0);  // the download has served; a failure is ignored
  return true;
}

std::expected<bool, InstallError> copy_object(int root_fd, const StagingFolders& staging, const Sha256& digest,
                                              std::string_view path) {
  // Only regular files are copy sources; the open does not wait, so a file
  // swapped for a FIFO since the folder was looked at cannot hang the copy.
  auto in = platform::open_regular_beneath(root_fd, path);
  if (!in) {
    if (in.error() == IoErrc::not_regular_file) return false;
    return std::unexpected(io_error(in.error()));
  }
  PartFile part(staging.obj.get(), digest);
  auto out = part.create(kCopyBuffer);
  if (!out) return std::unexpected(out.error());
  auto copied =
      delta::copy_blob(in->get(), delta::Compression::none, std::move(*out), delta::kNoOutputLimit, kCopyBuffer);
  if (!copied) return std::unexpected(io_error(copied.error()));
  if (copied->sha256 != digest) return false;
  if (auto published = part.publish(); !published) return std::unexpected(published.error());
  return true;
}

}  // namespace kel::install
