#include "kel/install/verify.hpp"

#include "kel/base/read_buffer.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/platform/beneath.hpp"
#include "failure.hpp"
#include "folder_access.hpp"
#include "stages.hpp"
#include "walk.hpp"

namespace kel::install {

namespace {

// The state of this game and platform in `text`, or none.
std::optional<InstallState> own_state_in(std::string_view text, const InstallContext& ctx) {
  auto state = read_install_state(text);
  if (!state || state->game != ctx.game || state->platform != ctx.platform) return std::nullopt;
  return std::move(*state);
}

// What keeps the game from being verified in the open folder, and the bytes
// of its state.
struct Seen {
  std::optional<InstallError> blocked;
  std::optional<std::string> state_text;
};

std::expected<Seen, InstallError> look_at(int root_fd, const InstallContext& ctx) {
  auto work = unfinished_work_at(root_fd);
  if (!work) return std::unexpected(record_unreadable(ctx.root, work.error()));
  auto text = read_state_text_at(root_fd);
  if (!text) return std::unexpected(record_unreadable(ctx.root, text.error()));
  bool names_game = false;
  if (*text && work->committing && work->committing->game != ctx.game) {
    auto state = read_install_state(**text);
    names_game = state && state->game == ctx.game;
  }
  return Seen{unfinished_work_blocker(*work, ctx.game, names_game), std::move(*text)};
}

// A file of the state that the walk did not list under its own name may
// still be there: a volume that folds letter case finds "mods/plugin.so" in
// the folder the disk spells "Mods". Each such file is judged as the volume
// finds it, looked up beneath the folder; where nothing is found, nothing is
// added and the file counts as missing.
void hash_unlisted(int root_fd, const std::vector<FileEntry>& files, FileDigests& scan) {
  std::optional<ReadBuffer> buffer;
  for (const auto& f : files) {
    if (scan.contains(f.path) || !check_manifest_path(f.path)) continue;
    if (!buffer) buffer.emplace(kFileBuffer);
    if (auto digest = hash_beneath(root_fd, f.path, *buffer)) scan.emplace(f.path, *digest);
  }
}

std::expected<std::vector<std::string>, InstallError> verify_locked(const InstallContext& ctx) {
  auto folder = open_install_folder(ctx.root);
  if (!folder) return std::unexpected(folder.error());
  // Files measured against a state that the folder no longer holds whole
  // would mislead: unfinished work is what there is to report. Seen first
  // without the lock, then again under it.
  auto seen = look_at(folder->get(), ctx);
  if (!seen) return std::unexpected(seen.error());
  // A folder without this game's state has nothing to verify: its lock is
  // not taken, so that a task of another launcher there is not refused.
  std::optional<InstallState> state;
  if (!seen->blocked) {
    if (!seen->state_text) return std::vector<std::string>{};
    state = own_state_in(*seen->state_text, ctx);
    if (!state) return std::vector<std::string>{};
  }
  auto lock = lock_install_dir(ctx.root, std::move(*folder));
  if (!lock) return std::unexpected(io_error(lock.error()));
  // Read again under the lock: a commit may have finished meanwhile. Parsed
  // again only when it changed, since a large state takes milliseconds.
  auto now = look_at(lock->fd(), ctx);
  if (!now) return std::unexpected(now.error());
  if (now->blocked) return std::unexpected(std::move(*now->blocked));
  if (!now->state_text) return std::vector<std::string>{};
  if (!state || *now->state_text != *seen->state_text) state = own_state_in(*now->state_text, ctx);
  if (!state) return std::vector<std::string>{};
  auto scan = scan_install(ctx, lock->fd());
  if (!scan) return std::unexpected(scan.error());
  hash_unlisted(lock->fd(), state->files, *scan);
  return damaged_paths(state->files, *scan);
}

}  // namespace

std::expected<FileDigests, InstallError> scan_install(const InstallContext& ctx, int root_fd) {
  std::vector<ListedFile> files;
  if (auto walked = walk_install_dir(root_fd, {}, files); !walked) {
    return std::unexpected(io_error(walked.error()));
  }
  auto result = hash_stage(ctx, root_fd, std::move(files));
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

std::expected<std::optional<InstallState>, InstallError> installed_state(const InstallContext& ctx) {
  auto folder = open_install_folder(ctx.root);
  if (!folder) return std::unexpected(folder.error());
  auto text = read_state_text_at(folder->get());
  if (!text) return std::unexpected(record_unreadable(ctx.root, text.error()));
  if (!*text) return std::nullopt;
  return own_state_in(**text, ctx);
}

std::expected<std::vector<std::string>, InstallError> verify_install(const InstallContext& ctx) {
  return without_throwing([&] { return verify_locked(ctx); });
}

}  // namespace kel::install
