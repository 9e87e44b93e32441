#include "commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kel/install/paths.hpp"
#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/sha256.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/busy_retry.hpp"
#include "kel/platform/durable.hpp"
#include "kel/platform/regular_file.hpp"
#include "case_twins.hpp"
#include "failure.hpp"
#include "folder_access.hpp"
#include "kel_folder.hpp"
#include "records.hpp"

namespace kel::install {

namespace {

std::atomic<CommitHook> g_hook{nullptr};

class Steps {
 public:
  void done() {
    ++step_;
    if (auto hook = g_hook.load(std::memory_order_relaxed)) hook(step_);
  }

 private:
  int step_ = 0;
};

std::string parent_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The deletes that apply_journal carries out, in journal order.
std::vector<std::string> effective_deletes(const Journal& journal) {
  std::vector<std::string> out;
  for (const auto& d : journal.deletes) {
    if (check_manifest_path(d)) out.push_back(d);
  }
  return out;
}

// Adds the exec bits wherever the read bits are, without following a link.
std::expected<void, std::error_code> make_executable(int root_fd, std::string_view rel) {
  auto fd = platform::open_beneath(root_fd, rel, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  UniqueFd file(*fd);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(st.st_mode)) return {};
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode | ((mode & 0444) >> 2);
  if (wanted != mode && ::fchmod(file.get(), wanted) != 0) return std::unexpected(errno_code());
  return {};
}

// Copies the staged object into a temporary inside the staging folder and
// puts the data on disk, so the rename that follows never exposes a file
// whose contents a power loss could still take away.
std::expected<void, std::error_code> copy_durably(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to) {
  auto in_fd = platform::open_beneath(from_dir, from, O_RDONLY);
  if (!in_fd) return std::unexpected(in_fd.error());
  UniqueFd in(*in_fd);
  auto out_fd = platform::create_exclusive(to_dir, to, 0644);
  if (!out_fd) return std::unexpected(out_fd.error());
  UniqueFd out(*out_fd);
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(in.get(), buffer.data(), buffer.size()); });
    if (n < 0) return std::unexpected(errno_code());
    if (n == 0) break;
    if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
      return written;
  }
  if (auto synced = platform::sync_fd(out.get()); !synced) return synced;
  return {};
}

std::string local_text(const std::filesystem::path& root, std::string_view rel) {
  auto joined = join_relative(root, rel);
  return joined ? joined->string() : std::string(rel);
}

// True when the folder `rel` holds nothing but files listed in `deleted`
// (and folders that hold nothing else).
bool only_deleted_inside(int root_fd, const std::string& rel, const std::unordered_set<std::string>& deleted,
                         int depth = 0) {
  if (depth > 256) return false;
  auto fd = platform::open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return false;
  DIR* dir = ::fdopendir(*fd);
  if (!dir) {
    ::close(*fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string child = rel + "/" + std::string(name);
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!only_deleted_inside(root_fd, child, deleted, depth + 1)) {
        ok = false;
        break;
      }
    } else if (!deleted.contains(child)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

// False when some move has lost its staged object without its target
// holding the object's bytes: applying the journal would stop there.
bool finishable(int root_fd, const Journal& journal) {
  const std::string objects = objects_folder(journal.state.release_id);
  for (const auto& move : journal.moves) {
    if (platform::stat_beneath(root_fd, objects + "/" + move.sha256.hex())) continue;
    if (!check_manifest_path(move.to) || !holds_digest(root_fd, move.to, move.sha256)) return false;
  }
  return true;
}

std::error_code in_the_way() { return std::make_error_code(std::errc::file_exists); }

}  // namespace

void set_commit_hook_for_testing(CommitHook hook) { g_hook.store(hook); }

bool holds_digest(int dir_fd, std::string_view rel, const Sha256& digest) {
  auto opened = platform::open_regular_beneath(dir_fd, rel);
  if (!opened) return false;
  auto held = sha256_fd(opened->get());
  return held && held->sha256 == digest;
}

std::vector<std::string> prune_order(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::size_t, std::string>> dirs;
  for (const auto& p : paths) {
    std::string cur = parent_of(p);
    while (!cur.empty()) {
      dirs.emplace_back(static_cast<std::size_t>(std::count(cur.begin(), cur.end(), '/')) + 1, cur);
      cur = parent_of(cur);
    }
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [depth, dir] : dirs) {
    if (!out.empty() && out.back() == dir) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

std::vector<std::string> prune_emptied_folders(int root_fd, const std::vector<std::string>& paths) {
  std::vector<std::string> removed;
  for (auto& dir : prune_order(paths)) {
    if (platform::rmdir_beneath(root_fd, dir)) removed.push_back(std::move(dir));
  }
  return removed;
}

std::expected<void, std::error_code> rename_with_retry(int from_dir, std::string_view from, int to_dir,
                                                       std::string_view to) {
  return platform::rename_at_retrying(from_dir, from, to_dir, to);
}

std::expected<void, std::error_code> remove_with_retry(int root_fd, std::string_view rel) {
  return platform::remove_retrying(root_fd, rel);
}

std::expected<void, InstallError> check_commit_targets(int root_fd, const std::filesystem::path& root,
                                                       const Journal& journal) {
  auto deletes = effective_deletes(journal);
  std::unordered_set<std::string> deleted(deletes.begin(), deletes.end());
  // Most targets share their folders: each folder on the way is looked at once.
  std::unordered_map<std::string, bool> standing;  // folder on the way -> it is a folder

  for (const auto& move : journal.moves) {
    if (auto ok = check_manifest_path(move.to); !ok) return std::unexpected(bad_manifest(fmt_path_error(ok.error())));
    // Every folder on the way must be a folder, or a file that goes first.
    std::string_view to = move.to;
    bool folders_stand = true;
    for (std::size_t slash = to.find('/'); slash != std::string_view::npos; slash = to.find('/', slash + 1)) {
      std::string ancestor(to.substr(0, slash));
      if (auto seen = standing.find(ancestor); seen != standing.end()) {
        if (seen->second) continue;
        folders_stand = false;
        break;
      }
      auto st = platform::stat_beneath(root_fd, ancestor);
      if (!st || S_ISDIR(st->st_mode) || (S_ISREG(st->st_mode) && deleted.contains(ancestor))) {
        // Missing (made by the commit), a folder, or a file that goes first.
        const bool folder = st && S_ISDIR(st->st_mode);
        standing.emplace(std::move(ancestor), folder);
        if (folder) continue;
        folders_stand = false;
        break;
      }
      return std::unexpected(io_error(in_the_way(), fmt::format("{} is in the way of {}; move it out of the install folder",
                                                                local_text(root, ancestor), move.to)));
    }
    if (!folders_stand) continue;  // nothing stands at the target yet
    auto st = platform::stat_beneath(root_fd, move.to);
    if (st && S_ISDIR(st->st_mode) && !only_deleted_inside(root_fd, move.to, deleted)) {
      return std::unexpected(io_error(in_the_way(), fmt::format("{} is a folder with files of its own in the way of a game file; "
                                                                "move it out of the install folder",
                                                                local_text(root, move.to))));
    }
  }
  return {};
}

namespace {

// One application of a journal, step by step; each step can run again after
// a crash without harm.
class JournalApplication {
 public:
  JournalApplication(const std::filesystem::path& root, int root_fd, const Journal& journal)
      : root_(root), root_fd_(root_fd), journal_(journal), deletes_(effective_deletes(journal)), twins_(journal) {}

  // Stale files go first: a file that becomes a folder of the new release (or
  // the reverse) is then out of the way before the new files are placed.
  std::expected<void, InstallError> remove_stale_files() {
    for (const auto& del : deletes_) {
      auto st = platform::stat_beneath(root_fd_, del);
      if (!st && not_inside(st.error())) continue;  // through a link: no file of this folder
      if (st && S_ISDIR(st->st_mode)) continue;     // a folder of the new release now stands here
      // Where case folds, a stale name may reach the new file itself.
      if (st && twins_.is_new_file(root_fd_, del, *st)) continue;
      if (auto removed = remove_with_retry(root_fd_, del); !removed) {
        return std::unexpected(io_error(removed.error(), fmt::format("remove {}: {}", local_text(root_, del),
                                                                     io_error_text(removed.error()))));
      }
      steps_.done();
    }
    return {};
  }

  void prune_emptied_folders() {
    for (auto pruned = install::prune_emptied_folders(root_fd_, deletes_).size(); pruned > 0; --pruned) steps_.done();
  }

  std::expected<void, InstallError> place_staged_objects() {
    for (const auto& move : journal_.moves) {
      if (auto placed = place(move); !placed) return placed;
    }
    return {};
  }

  // Every executable of the release gets its exec bits, also one whose
  // content was kept from the previous release.
  std::expected<void, InstallError> mark_executables() {
    for (const auto& file : journal_.state.files) {
      if (!file.exec || !check_manifest_path(file.path)) continue;
      if (auto made = make_executable(root_fd_, file.path); !made && made.error().value() != ENOENT) {
        return std::unexpected(io_error(made.error(), fmt::format("make {} executable: {}", local_text(root_, file.path),
                                                                  io_error_text(made.error()))));
      }
    }
    return {};
  }

  // The new entries must be on disk before the state that names them: one
  // wait for the file system that holds every folder the commit changed (a
  // rename cannot cross file systems), in place of a flush per folder, each
  // of which costs the disk a cache flush of its own.
  std::expected<void, InstallError> flush_changed_folders() {
    if (auto synced = platform::sync_filesystem(root_fd_); !synced) return std::unexpected(io_error(synced.error()));
    return {};
  }

  std::expected<void, InstallError> write_new_state() {
    if (auto written = write_state_file_at(root_fd_, journal_.state); !written) {
      return std::unexpected(io_error(written.error()));
    }
    steps_.done();
    return {};
  }

  std::expected<void, InstallError> remove_journal() {
    if (auto removed = platform::unlink_beneath(root_fd_, kJournalFile);
        !removed && removed.error().value() != ENOENT) {
      return std::unexpected(io_error(removed.error()));
    }
    steps_.done();
    return {};
  }

  void remove_staging() {
    (void)platform::remove_all_beneath(root_fd_, kStagingFolder);
    steps_.done();
  }

  // The journal's removal on the disk before success is reported: else a
  // power cut soon after brings it back, and the game is refused as an
  // install that did not finish until a repair. One flush of ".kel" holds
  // the staging folder's removal too.
  std::expected<void, InstallError> flush_the_end() {
    auto kel = platform::open_beneath(root_fd_, kKelFolder, O_RDONLY | O_DIRECTORY);
    if (!kel) return std::unexpected(io_error(kel.error()));
    UniqueFd kel_fd(*kel);
    if (auto synced = platform::sync_dir_fd(kel_fd.get()); !synced) return std::unexpected(io_error(synced.error()));
    return {};
  }

 private:
  // One staged object to its place: renamed when this is its last use,
  // else copied; a move done by an earlier application is skipped. The
  // target's folder is opened afresh beneath the install folder for every
  // move, so a link put in place of a folder meanwhile is refused.
  std::expected<void, InstallError> place(const Move& move) {
    if (auto ok = check_manifest_path(move.to); !ok) return std::unexpected(bad_manifest(fmt_path_error(ok.error())));
    auto folder = target_folder(move.to);
    if (!folder) {
      const std::string parent = parent_of(move.to);
      return std::unexpected(io_error(folder.error(), fmt::format("create {}: {}", local_text(root_, parent),
                                                                  io_error_text(folder.error()))));
    }
    UniqueFd folder_fd(folder->fd);
    const std::string name(folder->name);
    const std::string object = move.sha256.hex();
    const int objects = objects_fd();
    std::expected<void, std::error_code> placed;
    bool missing = objects < 0;
    if (!missing && move.last) {
      // Usually the object is there: the rename itself tells.
      placed = replace_target(objects, object, folder_fd.get(), name);
      missing = !placed && placed.error().value() == ENOENT;
    } else if (!missing) {
      struct stat st{};
      missing = ::fstatat(objects, object.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
      if (!missing) {
        auto copies = copies_fd();
        if (!copies) return std::unexpected(copy_failed(move, copies.error()));
        const std::string copy = object + ".kel-part";
        if (auto copied = copy_durably(objects, object, *copies, copy); !copied) {
          return std::unexpected(copy_failed(move, copied.error()));
        }
        steps_.done();
        placed = replace_target(*copies, copy, folder_fd.get(), name);
      }
    }
    if (missing) {
      // No staged object: placed by an earlier application when the target
      // holds the object's bytes. Any other file there (one that was there
      // before, one put there since) is not what the state will name.
      if (!holds_digest(folder_fd.get(), name, move.sha256)) {
        return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("staged copy of {} is missing; run repair", move.to)));
      }
      return {};
    }
    if (!placed) {
      return std::unexpected(io_error(placed.error(), fmt::format("replace {}: {}", local_text(root_, move.to),
                                                                  io_error_text(placed.error()))));
    }
    steps_.done();
    return {};
  }

  // The folder that holds `rel`, made first when it is missing: most moves
  // land in a folder that is already there.
  std::expected<platform::ParentDir, std::error_code> target_folder(std::string_view rel) {
    auto folder = platform::open_parent_beneath(root_fd_, rel);
    if (folder || folder.error().value() != ENOENT) return folder;
    if (auto made = platform::make_dirs_beneath(root_fd_, parent_of(rel)); !made) return std::unexpected(made.error());
    return platform::open_parent_beneath(root_fd_, rel);
  }

  // An empty folder (left by an old release) cannot be replaced by a
  // rename: it goes first.
  static std::expected<void, std::error_code> replace_target(int from_dir, const std::string& from, int to_dir,
                                                             const std::string& name) {
    auto renamed = rename_with_retry(from_dir, from, to_dir, name);
    if (renamed || renamed.error().value() != EISDIR) return renamed;
    if (::unlinkat(to_dir, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno_code());
    return rename_with_retry(from_dir, from, to_dir, name);
  }

  InstallError copy_failed(const Move& move, const std::error_code& error) const {
    return io_error(error, fmt::format("copy to {}: {}", local_text(root_, move.to), io_error_text(error)));
  }

  // The staged objects of the journal's release, opened once for all moves
  // (the staging folder is the engine's own, as in the stages that fill it);
  // -1 when that folder is gone: then no object is there.
  int objects_fd() {
    if (!objects_opened_) {
      objects_opened_ = true;
      if (auto fd = platform::open_beneath(root_fd_, objects_folder(journal_.state.release_id), O_RDONLY | O_DIRECTORY)) {
        objects_.reset(*fd);
      }
    }
    return objects_.get();
  }

  // The folder of the copies for the moves that are not an object's last use.
  std::expected<int, std::error_code> copies_fd() {
    if (!copies_) {
      const std::string rel = copies_folder(journal_.state.release_id);
      if (auto made = platform::make_dirs_beneath(root_fd_, rel); !made) return std::unexpected(made.error());
      auto fd = platform::open_beneath(root_fd_, rel, O_RDONLY | O_DIRECTORY);
      if (!fd) return std::unexpected(fd.error());
      copies_.reset(*fd);
    }
    return copies_.get();
  }

  const std::filesystem::path& root_;
  int root_fd_;
  const Journal& journal_;
  std::vector<std::string> deletes_;
  CaseTwins twins_;
  UniqueFd objects_;
  bool objects_opened_ = false;
  UniqueFd copies_;
  Steps steps_;
};

}  // namespace

std::expected<void, InstallError> apply_journal(int root_fd, const std::filesystem::path& root, const Journal& journal) {
  JournalApplication application(root, root_fd, journal);
  if (auto done = application.remove_stale_files(); !done) return done;
  application.prune_emptied_folders();
  if (auto done = application.place_staged_objects(); !done) return done;
  if (auto done = application.mark_executables(); !done) return done;
  if (auto done = application.flush_changed_folders(); !done) return done;
  if (auto done = application.write_new_state(); !done) return done;
  if (auto done = application.remove_journal(); !done) return done;
  application.remove_staging();
  return application.flush_the_end();
}

std::expected<void, InstallError> recover_journal(int root_fd, const std::filesystem::path& root, bool repair) {
  auto bytes = read_journal_bytes(root_fd);
  if (!bytes) return std::unexpected(record_unreadable(root, bytes.error()));
  if (!*bytes) return {};
  auto journal = read_journal(**bytes);
  if (!journal) {
    if (auto removed = platform::unlink_beneath(root_fd, kJournalFile);
        !removed && removed.error().value() != ENOENT) {
      return std::unexpected(io_error(removed.error()));
    }
    return {};
  }
  if (repair && !finishable(root_fd, *journal)) {
    if (auto removed = platform::unlink_beneath(root_fd, kJournalFile);
        !removed && removed.error().value() != ENOENT) {
      return std::unexpected(io_error(removed.error()));
    }
    return {};
  }
  // Something put in the way since the journal was written (a file where a
  // folder must go, a folder of the user's where a file must go) would stop
  // the application half way with a bare OS error: name it instead.
  if (auto placeable = check_commit_targets(root_fd, root, *journal); !placeable) return placeable;
  return apply_journal(root_fd, root, *journal);
}

}  // namespace kel::install
