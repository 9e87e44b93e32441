#include "kel/install/uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "kel/platform/durable.hpp"
#include "kel/platform/regular_file.hpp"
#include "commit.hpp"
#include "failure.hpp"
#include "folder_access.hpp"
#include "kel_folder.hpp"
#include "kel/install/unfinished_work.hpp"
#include "records.hpp"
#include "uninstall_steps.hpp"

namespace kel::install {

namespace {

bool not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whether a regular file at `file.path` holds exactly its bytes.
bool holds(int root_fd, const FileEntry& file) {
  auto st = platform::stat_beneath(root_fd, file.path);
  if (!st || static_cast<std::uint64_t>(st->st_size) != file.size) return false;
  return holds_digest(root_fd, file.path, file.sha256);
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

// The folder itself, only when it is empty and its path still names the
// folder that was emptied (not one renamed there since, nor a link, which
// rmdir refuses anyway and which stays with what it points to).
void remove_folder_if_empty(const std::filesystem::path& root, int root_fd) {
  const std::filesystem::path folder = root.has_filename() ? root : root.parent_path();
  if (names_folder(folder, root_fd)) (void)::rmdir(folder.c_str());
}

std::atomic<UninstallHook> g_hook{nullptr};

void step_done(int& step) {
  ++step;
  if (auto hook = g_hook.load(std::memory_order_relaxed)) hook(step);
}

// Everything in ".kel" but the record: the state, the journal, staging.
std::expected<void, std::error_code> remove_all_but_the_record(int root_fd) {
  auto opened = platform::open_beneath(root_fd, kKelFolder, O_RDONLY | O_DIRECTORY);
  if (!opened && not_found(opened.error())) return {};
  if (!opened) return std::unexpected(opened.error());
  DIR* dir = ::fdopendir(*opened);
  if (!dir) {
    ::close(*opened);
    return std::unexpected(errno_code());
  }
  std::vector<std::string> names;
  int listed = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listed = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && fmt::format("{}/{}", kKelFolder, name) != kUninstallFile) names.emplace_back(name);
  }
  ::closedir(dir);
  if (listed != 0) return std::unexpected(errno_code(listed));
  for (const auto& name : names) {
    if (auto gone = platform::remove_all_beneath(root_fd, fmt::format("{}/{}", kKelFolder, name)); !gone) return gone;
  }
  return {};
}

// What an uninstall removes, and whether the folder's record lists it.
struct Removal {
  std::vector<std::string> files;
  bool recorded = false;  // the folder's record lists them
};

// Carries out the uninstall, beneath the locked folder: first what ".kel"
// holds besides the record, so that nothing names the game as installed any
// more, then the files and the folders they leave empty; once all that is on
// the disk, the record and ".kel".
std::expected<void, InstallError> remove_recorded(const std::filesystem::path& root, int root_fd,
                                                  const Removal& removal, int& step) {
  const auto& listed = removal.files;
  if (auto gone = remove_all_but_the_record(root_fd); !gone) return std::unexpected(io_error(gone.error()));
  step_done(step);
  std::vector<std::string> removed;
  for (const auto& path : listed) {
    if (!check_manifest_path(path)) continue;
    auto st = platform::stat_beneath(root_fd, path);
    if (!st && not_inside(st.error())) continue;  // no file of this folder
    if (st && S_ISDIR(st->st_mode)) continue;     // not the file the state names
    if (auto gone = remove_with_retry(root_fd, path); !gone) {
      return std::unexpected(io_error(gone.error(), fmt::format("remove {}: {}", (root / path).string(),
                                                                io_error_text(gone.error()))));
    }
    removed.push_back(path);
    step_done(step);
  }
  (void)prune_emptied_folders(root_fd, removed);
  if (removal.recorded) {
    // Only a record gone after every removal reached the disk leaves no file
    // behind that a power loss could bring back, named by nothing.
    if (auto synced = platform::sync_filesystem(root_fd); !synced) return std::unexpected(io_error(synced.error()));
    if (auto gone = platform::unlink_beneath(root_fd, kUninstallFile); !gone && !not_found(gone.error())) {
      return std::unexpected(io_error(gone.error()));
    }
    step_done(step);
  }
  // The lock is on the folder, not in ".kel": nothing in it is open now.
  if (auto gone = platform::remove_all_beneath(root_fd, kKelFolder); !gone) {
    return std::unexpected(io_error(gone.error()));
  }
  // The record's removal, and ".kel"'s, on the disk before success is
  // reported: else a power cut soon after brings the record back, and the
  // game is shown as an uninstall that did not finish.
  if (auto synced = platform::sync_dir_fd(root_fd); !synced) return std::unexpected(io_error(synced.error()));
  step_done(step);
  return {};
}

// The files to remove: a record's, when an earlier uninstall began, and
// those that the state and journal still there name. Before anything goes,
// the folder is made to say, durably, that its uninstall is under way. None
// when the folder belongs to another game, or holds nothing of this game but
// another game's unfinished commit: then nothing is touched. That commit over
// this game's state is refused (unfinished_work_blocker).
std::expected<std::optional<Removal>, InstallError> files_to_remove(const InstallContext& ctx, int root_fd,
                                                                    int& step) {
  auto record = read_uninstall_record(root_fd);
  if (!record) return std::unexpected(record_unreadable(ctx.root, record.error()));
  // What cannot be read is no folder without an install: nothing goes.
  auto read = folder_state(root_fd, ctx.root);
  if (!read) return std::unexpected(read.error());
  auto state = std::move(*read);
  auto loaded = load_journal(root_fd);
  if (!loaded) return std::unexpected(record_unreadable(ctx.root, loaded.error()));
  auto journal = std::move(*loaded);
  if (!*record) {
    const bool names_game = state && state->game == ctx.game;
    if (journal && journal->state.game != ctx.game) {
      // Another game's commit, with its journal and staging in ".kel": that
      // game's work, and its files may stand where this game's were.
      UnfinishedWork work{UnfinishedKind::commit, std::move(journal->state)};
      if (auto blocked = unfinished_work_blocker(work, ctx.game, names_game)) return std::unexpected(*blocked);
      return std::nullopt;
    }
    if (state && !names_game) return std::nullopt;
  }
  if (state && state->game != ctx.game) state.reset();
  std::vector<std::string> listed = *record ? std::move((*record)->files) : std::vector<std::string>{};
  std::unordered_set<std::string> seen(listed.begin(), listed.end());
  for (auto& path : installed_paths(root_fd, state, journal, ctx.game)) {
    if (seen.insert(path).second) listed.push_back(std::move(path));
  }
  const bool recorded = *record || state || journal;
  if (!*record && recorded) {
    if (auto written = write_uninstall_record(root_fd, UninstallRecord{listed}); !written) {
      return std::unexpected(io_error(written.error()));
    }
    step_done(step);
  }
  return Removal{std::move(listed), recorded};
}

std::expected<void, InstallError> uninstall_locked(const InstallContext& ctx) {
  auto lock = lock_install_dir(ctx.root);
  if (!lock && not_found(lock.error())) return {};  // nothing there to remove
  if (!lock) return std::unexpected(io_error(lock.error()));
  int step = 0;
  auto listed = files_to_remove(ctx, lock->fd(), step);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return {};
  if (auto removed = remove_recorded(ctx.root, lock->fd(), **listed, step); !removed) return removed;
  remove_folder_if_empty(ctx.root, lock->fd());
  return {};
}

}  // namespace

std::expected<void, InstallError> uninstall_game(const InstallContext& ctx) {
  return without_throwing([&] { return uninstall_locked(ctx); });
}

std::expected<void, InstallError> finish_unfinished_uninstall(const std::filesystem::path& root, int root_fd) {
  auto record = read_uninstall_record(root_fd);
  if (!record) return std::unexpected(record_unreadable(root, record.error()));
  if (!*record) return {};
  InstallContext ctx;
  ctx.root = root;
  int step = 0;
  auto listed = files_to_remove(ctx, root_fd, step);
  if (!listed) return std::unexpected(listed.error());
  return remove_recorded(root, root_fd, **listed, step);
}

void set_uninstall_hook_for_testing(UninstallHook hook) { g_hook.store(hook); }

}  // namespace kel::install
