#include "kel/install/verify.hpp"

#include "kel/base/read_buffer.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/platform/beneath.hpp"
#include "failure.hpp"
#include "kel/install/lock.hpp"
#include "stages.hpp"
#include "walk.hpp"

namespace kel::install {

namespace {

std::optional<std::string> read_state_text(const std::filesystem::path& root) {
  auto opened = platform::open_dir(root);
  if (!opened) return std::nullopt;
  UniqueFd root_fd(*opened);
  return read_state_text_at(root_fd.get()).value_or(std::nullopt);
}

// The state of this game and platform in `text`, or none.
std::optional<InstallState> own_state_in(std::string_view text, const InstallContext& ctx) {
  auto state = read_install_state(text);
  if (!state || state->game != ctx.game || state->platform != ctx.platform) return std::nullopt;
  return std::move(*state);
}

// A file of the state that the walk did not list under its own name may
// still be there: a volume that folds letter case finds "mods/plugin.so" in
// the folder the disk spells "Mods". Each such file is judged as the volume
// finds it, looked up beneath the folder; where nothing is found, nothing is
// added and the file counts as missing.
std::expected<void, InstallError> hash_unlisted(const InstallContext& ctx, const std::vector<FileEntry>& files,
                                                FileDigests& scan) {
  std::optional<UniqueFd> root_fd;
  std::optional<ReadBuffer> buffer;
  for (const auto& f : files) {
    if (scan.contains(f.path) || !check_manifest_path(f.path)) continue;
    if (!root_fd) {
      auto opened = platform::open_dir(ctx.root);
      if (!opened) return std::unexpected(io_error(opened.error()));
      root_fd.emplace(*opened);
      buffer.emplace(kFileBuffer);
    }
    if (auto digest = hash_beneath(root_fd->get(), f.path, *buffer)) scan.emplace(f.path, *digest);
  }
  return {};
}

std::expected<std::vector<std::string>, InstallError> verify_locked(const InstallContext& ctx) {
  // Files measured against a state that the folder no longer holds whole
  // would mislead: unfinished work is what there is to report.
  if (auto unfinished = unfinished_work_error(ctx)) return std::unexpected(std::move(*unfinished));
  // A folder without this game's state has nothing to verify: its lock is
  // not taken, so that a task of another launcher there is not refused.
  auto seen = read_state_text(ctx.root);
  if (!seen) return std::vector<std::string>{};
  auto state = own_state_in(*seen, ctx);
  if (!state) return std::vector<std::string>{};
  auto lock = lock_install_dir(ctx.root);
  if (!lock) return std::unexpected(io_error(lock.error()));
  // Read again under the lock: a commit may have finished meanwhile. Parsed
  // again only when it changed, since a large state takes milliseconds.
  auto now = read_state_text(ctx.root);
  if (!now) return std::vector<std::string>{};
  if (*now != *seen) state = own_state_in(*now, ctx);
  if (!state) return std::vector<std::string>{};
  auto scan = scan_install(ctx);
  if (!scan) return std::unexpected(scan.error());
  if (auto looked_up = hash_unlisted(ctx, state->files, *scan); !looked_up) return std::unexpected(looked_up.error());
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
  auto text = read_state_text(ctx.root);
  if (!text) return std::nullopt;
  return own_state_in(*text, ctx);
}

std::expected<std::vector<std::string>, InstallError> verify_install(const InstallContext& ctx) {
  return without_throwing([&] { return verify_locked(ctx); });
}

}  // namespace kel::install
