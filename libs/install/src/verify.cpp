#include "kel/install/verify.hpp"

#include "failure.hpp"
#include "lock.hpp"
#include "stages.hpp"
#include "walk.hpp"

namespace kel::install {

namespace {

std::expected<std::vector<std::string>, InstallError> verify_locked(const InstallContext& ctx) {
  if (!installed_state(ctx)) return std::vector<std::string>{};
  auto lock = lock_install_dir(ctx.root);
  if (!lock) return std::unexpected(io_error(lock.error()));
  // Read again under the lock: a commit may have finished meanwhile.
  auto state = installed_state(ctx);
  if (!state) return std::vector<std::string>{};
  auto scan = scan_install(ctx);
  if (!scan) return std::unexpected(scan.error());
  return damaged_paths(state->files, *scan);
}

}  // namespace

std::expected<FileDigests, InstallError> scan_install(const InstallContext& ctx) {
  std::vector<ListedFile> files;
  if (auto walked = walk_install_dir(ctx.root, ctx.root, files); !walked) {
    return std::unexpected(io_error(walked.error()));
  }
  auto result = hash_stage(ctx, std::move(files));
  if (cancel_requested(ctx)) return std::unexpected(InstallError::cancelled());
  return result;
}

std::vector<std::string> damaged_paths(const std::vector<FileEntry>& files, const FileDigests& scan) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto it = scan.find(f.path);
    if (it == scan.end() || it->second != f.sha256) out.push_back(f.path);
  }
  return out;
}

std::optional<InstallState> installed_state(const InstallContext& ctx) {
  auto state = load_install_state(ctx.root);
  if (!state || state->game != ctx.game || state->platform != ctx.platform) return std::nullopt;
  return state;
}

std::expected<std::vector<std::string>, InstallError> verify_install(const InstallContext& ctx) {
  return without_throwing([&] { return verify_locked(ctx); });
}

}  // namespace kel::install
