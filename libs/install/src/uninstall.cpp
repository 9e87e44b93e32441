#include "kel/install/uninstall.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kel/install/failure.hpp"
#include "kel/install/commit.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/state.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"

namespace kel::install {

namespace {

std::string parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

bool through_link_or_file(const std::error_code& ec) {
  return ec.value() == ELOOP || ec.value() == EXDEV || ec.value() == ENOTDIR;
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
  if (state) {
    std::vector<std::string> removed;
    for (const auto& f : state->files) {
      if (!check_manifest_path(f.path)) continue;
      auto st = platform::stat_beneath(root_fd.get(), f.path);
      if (!st && through_link_or_file(st.error())) continue;  // no file of this folder
      if (st && S_ISDIR(st->st_mode)) continue;               // not the file the state names
      if (auto gone = remove_with_retry(root_fd.get(), f.path); !gone) {
        return std::unexpected(io_error(gone.error(), fmt::format("remove {}: {}", (ctx.root / f.path).string(),
                                                                  io_error_text(gone.error()))));
      }
      removed.push_back(f.path);
    }
    std::vector<std::pair<std::size_t, std::string>> dirs;
    for (const auto& p : removed) {
      for (std::string cur = parent_of(p); !cur.empty(); cur = parent_of(cur)) {
        dirs.emplace_back(static_cast<std::size_t>(std::count(cur.begin(), cur.end(), '/')) + 1, cur);
      }
    }
    std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string previous;
    for (const auto& [depth, dir] : dirs) {
      if (dir == previous) continue;
      previous = dir;
      (void)platform::rmdir_beneath(root_fd.get(), dir);
    }
  }
  if (auto gone = platform::remove_all_beneath(root_fd.get(), ".kel"); !gone) {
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
