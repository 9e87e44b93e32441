#include "kel/install/uninstall.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kel/install/paths.hpp"
#include "kel/install/state.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "commit.hpp"
#include "failure.hpp"
#include "kel_folder.hpp"
#include "kel/install/lock.hpp"

namespace kel::install {

namespace {

// The files an install put into the folder: those of its state, then those
// of a commit that began and did not finish (its journal), whose staged
// objects may already stand at their places.
std::vector<std::string> installed_paths(const std::optional<InstallState>& state,
                                         const std::optional<Journal>& journal, const std::string& game) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  if (state) {
    for (const auto& f : state->files) {
      if (seen.insert(f.path).second) out.push_back(f.path);
    }
  }
  if (journal && journal->state.game == game) {
    for (const auto& f : journal->state.files) {
      if (seen.insert(f.path).second) out.push_back(f.path);
    }
  }
  return out;
}

std::expected<void, InstallError> uninstall_locked(const InstallContext& ctx) {
  std::error_code ec;
  if (!std::filesystem::exists(ctx.root, ec)) return {};
  auto lock = lock_install_dir(ctx.root);
  if (!lock) return std::unexpected(io_error(lock.error()));
  auto opened = platform::open_dir(ctx.root);
  if (!opened) return std::unexpected(io_error(opened.error()));
  UniqueFd root_fd(*opened);

  auto state = load_install_state(ctx.root);
  if (state && state->game != ctx.game) return {};
  std::vector<std::string> listed = installed_paths(state, load_journal(root_fd.get()), ctx.game);
  std::vector<std::string> removed;
  for (const auto& path : listed) {
    if (!check_manifest_path(path)) continue;
    auto st = platform::stat_beneath(root_fd.get(), path);
    if (!st && not_inside(st.error())) continue;  // no file of this folder
    if (st && S_ISDIR(st->st_mode)) continue;               // not the file the state names
    if (auto gone = remove_with_retry(root_fd.get(), path); !gone) {
      return std::unexpected(io_error(gone.error(), fmt::format("remove {}: {}", (ctx.root / path).string(),
                                                                io_error_text(gone.error()))));
    }
    removed.push_back(path);
  }
  (void)prune_emptied_folders(root_fd.get(), removed);
  if (auto gone = platform::remove_all_beneath(root_fd.get(), kKelFolder); !gone) {
    return std::unexpected(io_error(gone.error()));
  }
  root_fd.reset();
  std::filesystem::remove(ctx.root, ec);  // only when empty; any failure is fine
  return {};
}

}  // namespace

std::expected<void, InstallError> uninstall_game(const InstallContext& ctx) {
  return without_throwing([&] { return uninstall_locked(ctx); });
}

}  // namespace kel::install
