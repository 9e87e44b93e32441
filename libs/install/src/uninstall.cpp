#include "kel/install/uninstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kel/install/lock.hpp"
#include "kel/install/paths.hpp"
#include "kel/install/state.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/sha256.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/regular_file.hpp"
#include "commit.hpp"
#include "failure.hpp"
#include "kel_folder.hpp"

namespace kel::install {

namespace {

bool not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whether a regular file at `file.path` holds exactly its bytes.
bool holds(int root_fd, const FileEntry& file) {
  auto opened = platform::open_regular_beneath(root_fd, file.path);
  if (!opened) return false;
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size) return false;
  auto digest = sha256_fd(opened->get());
  return digest && digest->sha256 == file.sha256;
}

// Whether the unfinished commit put `file` at its path: the file there has
// the journal's content for it, or a move to it took its staged object away
// (the object folder still being there, so that a staging folder removed by
// hand proves nothing).
bool placed_by(int root_fd, const Journal& journal, const FileEntry& file) {
  const std::string objects = objects_folder(journal.state.release_id);
  auto folder = platform::stat_beneath(root_fd, objects);
  if (folder && S_ISDIR(folder->st_mode)) {
    for (const auto& move : journal.moves) {
      if (move.to != file.path) continue;
      auto object = platform::stat_beneath(root_fd, objects + "/" + move.sha256.hex());
      if (!object && object.error() == std::errc::no_such_file_or_directory) return true;
    }
  }
  return holds(root_fd, file);
}

// The files an install put into the folder: those of its state, then those
// that a commit which began and did not finish (its journal) has placed. A
// path that only the journal names may hold a file of the user's or one the
// game wrote, which the commit never reached: that one stays.
std::vector<std::string> installed_paths(int root_fd, const std::optional<InstallState>& state,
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
      if (seen.contains(f.path) || !check_manifest_path(f.path) || !placed_by(root_fd, *journal, f)) continue;
      seen.insert(f.path);
      out.push_back(f.path);
    }
  }
  return out;
}

// The folder itself, only when it is empty. A link that names it is no
// folder (rmdir refuses it) and stays with what it points to.
void remove_folder_if_empty(const std::filesystem::path& root) {
  const std::filesystem::path folder = root.has_filename() ? root : root.parent_path();
  (void)::rmdir(folder.c_str());
}

std::expected<void, InstallError> uninstall_locked(const InstallContext& ctx) {
  auto lock = lock_install_dir(ctx.root);
  if (!lock && not_found(lock.error())) return {};  // nothing there to remove
  if (!lock) return std::unexpected(io_error(lock.error()));
  const int root_fd = lock->fd();

  auto state = load_install_state(ctx.root).value_or(std::nullopt);
  if (state && state->game != ctx.game) return {};
  std::vector<std::string> listed = installed_paths(root_fd, state, load_journal(root_fd), ctx.game);
  std::vector<std::string> removed;
  for (const auto& path : listed) {
    if (!check_manifest_path(path)) continue;
    auto st = platform::stat_beneath(root_fd, path);
    if (!st && not_inside(st.error())) continue;  // no file of this folder
    if (st && S_ISDIR(st->st_mode)) continue;     // not the file the state names
    if (auto gone = remove_with_retry(root_fd, path); !gone) {
      return std::unexpected(io_error(gone.error(), fmt::format("remove {}: {}", (ctx.root / path).string(),
                                                                io_error_text(gone.error()))));
    }
    removed.push_back(path);
  }
  (void)prune_emptied_folders(root_fd, removed);
  // The lock is on the folder, not in ".kel": nothing in it is open now.
  if (auto gone = platform::remove_all_beneath(root_fd, kKelFolder); !gone) {
    return std::unexpected(io_error(gone.error()));
  }
  remove_folder_if_empty(ctx.root);
  return {};
}

}  // namespace

std::expected<void, InstallError> uninstall_game(const InstallContext& ctx) {
  return without_throwing([&] { return uninstall_locked(ctx); });
}

}  // namespace kel::install
