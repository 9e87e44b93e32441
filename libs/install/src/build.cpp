#include "build.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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

namespace kel::install {

namespace {

constexpr std::size_t kOutputBuffer = 1 << 20;

InstallError io(std::error_code ec) { return InstallError::io(ec); }

// The output file, removed unless `keep` is called.
class PartFile {
 public:
  PartFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~PartFile() {
    if (!kept_) (void)::unlinkat(dir_fd_, name_.c_str(), 0);  // a failure to delete is ignored
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  void keep() { kept_ = true; }
  const std::string& name() const { return name_; }

 private:
  int dir_fd_;
  std::string name_;
  bool kept_ = false;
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
  const int obj_fd = staging.obj.get();
  const std::string stored_name = item.stored_sha256.hex();
  const std::string final_name = item.to.hex();
  // Created afresh: an old ".part" (or a link put in its place) is replaced.
  auto created = platform::create_exclusive(obj_fd, final_name + ".part");
  if (!created) return std::unexpected(io(created.error()));
  PartFile part(obj_fd, final_name + ".part");
  BufferedWriter out(UniqueFd(*created), kOutputBuffer);

  // The plan's size bounds what a build may write, so a broken or hostile
  // object cannot fill the disk; a shorter output is judged by its digest.
  std::optional<delta::Output> written;
  if (const auto* blob = std::get_if<BlobSource>(&item.source)) {
    auto input = platform::open_beneath(dl_fd, stored_name, O_RDONLY);
    if (!input) return std::unexpected(io(input.error()));
    auto decoded = delta::decode_blob(UniqueFd(*input), to_delta(blob->enc), std::move(out), item.size);
    if (!decoded) return std::unexpected(io(decoded.error()));
    written = *decoded;
  } else {
    const auto& patch = std::get<PatchSource>(item.source);
    auto base_path = base_path_for(local, patch.from);
    if (!base_path) return false;
    if (auto checked = check_relative_path(*base_path); !checked) {
      return std::unexpected(InstallError::io(errno_code(EINVAL), fmt_path_error(checked.error())));
    }
    // Only a regular file reached without a link serves as a base.
    auto base_fd = platform::open_beneath(root_fd, *base_path, O_RDONLY);
    if (!base_fd) {
      int e = base_fd.error().value();
      if (e == ELOOP || e == EXDEV || e == ENOTDIR) return false;
      return std::unexpected(io(base_fd.error()));
    }
    UniqueFd base_file(*base_fd);
    struct stat st{};
    if (::fstat(base_file.get(), &st) != 0) return std::unexpected(io(errno_code()));
    if (!S_ISREG(st.st_mode)) return false;
    auto base = map_fd(base_file.get());
    if (!base) return std::unexpected(io(base.error()));
    base_file.reset();
    // The recorded digest is not trusted: the file may have changed since.
    if (Sha256::of(base->bytes()) != patch.from) return false;
    auto patch_fd = platform::open_beneath(dl_fd, stored_name, O_RDONLY);
    if (!patch_fd) return std::unexpected(io(patch_fd.error()));
    auto applied = delta::apply_patch(base->bytes(), UniqueFd(*patch_fd), to_delta(patch.format), patch.window_log,
                                      std::move(out), item.size);
    if (!applied) return false;  // a patch that cannot be used is not an error of the run
    written = *applied;
  }

  if (written->sha256 != item.to) {
    if (std::holds_alternative<PatchSource>(item.source)) return false;
    return std::unexpected(
        InstallError::io(std::make_error_code(std::errc::io_error), fmt::format("{} decoded to the wrong hash", final_name)));
  }
  if (::renameat(obj_fd, part.name().c_str(), obj_fd, final_name.c_str()) != 0) {
    return std::unexpected(io(errno_code()));
  }
  part.keep();
  (void)::unlinkat(dl_fd, stored_name.c_str(), 0);  // the download has served; a failure is ignored
  return true;
}

}  // namespace kel::install
