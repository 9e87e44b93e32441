#include "commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <vector>

#include "kel/install/paths.hpp"
#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/busy_retry.hpp"
#include "kel/platform/durable.hpp"
#include "kel/platform/regular_file.hpp"
#include "case_twins.hpp"
#include "failure.hpp"
#include "kel_folder.hpp"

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
std::expected<void, std::error_code> copy_durably(int root_fd, std::string_view from, std::string_view to) {
  auto in_fd = platform::open_beneath(root_fd, from, O_RDONLY);
  if (!in_fd) return std::unexpected(in_fd.error());
  UniqueFd in(*in_fd);
  if (auto made = platform::make_dirs_beneath(root_fd, parent_of(to)); !made) return made;
  auto out_fd = platform::create_exclusive(root_fd, to, 0644);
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

std::expected<void, std::error_code> sync_dir_beneath(int root_fd, const std::string& rel) {
  int fd = rel.empty() ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (rel.empty()) {
    if (fd < 0) return std::unexpected(errno_code());
  } else {
    auto opened = platform::open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  }
  UniqueFd dir(fd);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(errno_code());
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

// False when some move has neither its staged object nor its target.
bool finishable(int root_fd, const Journal& journal) {
  const std::string objects = objects_folder(journal.state.release_id);
  for (const auto& move : journal.moves) {
    if (platform::stat_beneath(root_fd, objects + "/" + move.sha256.hex())) continue;
    auto target = platform::stat_beneath(root_fd, move.to);
    if (!target || S_ISDIR(target->st_mode)) return false;
  }
  return true;
}

std::error_code in_the_way() { return std::make_error_code(std::errc::file_exists); }

}  // namespace

void set_commit_hook_for_testing(CommitHook hook) { g_hook.store(hook); }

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

std::optional<std::string> read_journal_bytes(int root_fd) {
  auto bytes = platform::read_regular_beneath(root_fd, kJournalFile, kMaxRecordFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Journal> load_journal(int root_fd) {
  auto bytes = read_journal_bytes(root_fd);
  if (!bytes) return std::nullopt;
  auto journal = read_journal(*bytes);
  if (!journal) return std::nullopt;
  return std::move(*journal);
}

std::expected<void, std::error_code> rename_with_retry(int root_fd, std::string_view from, std::string_view to) {
  return platform::rename_replace_retrying(root_fd, from, to);
}

std::expected<void, std::error_code> remove_with_retry(int root_fd, std::string_view rel) {
  return platform::remove_retrying(root_fd, rel);
}

std::expected<void, InstallError> check_commit_targets(const std::filesystem::path& root, const Journal& journal) {
  auto opened = platform::open_dir(root);
  if (!opened) return std::unexpected(io_error(opened.error()));
  UniqueFd root_fd(*opened);
  auto deletes = effective_deletes(journal);
  std::unordered_set<std::string> deleted(deletes.begin(), deletes.end());

  for (const auto& move : journal.moves) {
    if (auto ok = check_manifest_path(move.to); !ok) return std::unexpected(bad_manifest(fmt_path_error(ok.error())));
    // Every folder on the way must be a folder, or a file that goes first.
    std::string_view to = move.to;
    for (std::size_t slash = to.find('/'); slash != std::string_view::npos; slash = to.find('/', slash + 1)) {
      std::string ancestor(to.substr(0, slash));
      auto st = platform::stat_beneath(root_fd.get(), ancestor);
      if (!st) break;  // missing: made by the commit
      if (S_ISDIR(st->st_mode)) continue;
      if (S_ISREG(st->st_mode) && deleted.contains(ancestor)) break;
      return std::unexpected(io_error(in_the_way(), fmt::format("{} is in the way of {}; move it out of the install folder",
                                                                local_text(root, ancestor), move.to)));
    }
    auto st = platform::stat_beneath(root_fd.get(), move.to);
    if (st && S_ISDIR(st->st_mode) && !only_deleted_inside(root_fd.get(), move.to, deleted)) {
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
      touched_dirs_.insert(parent_of(del));
      steps_.done();
    }
    return {};
  }

  void prune_emptied_folders() {
    for (const auto& dir : install::prune_emptied_folders(root_fd_, deletes_)) {
      touched_dirs_.insert(parent_of(dir));
      steps_.done();
    }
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

  // The new entries must be on disk before the state that names them.
  std::expected<void, InstallError> flush_touched_folders() {
    for (const auto& dir : touched_dirs_) {
      auto synced = sync_dir_beneath(root_fd_, dir);
      if (!synced && synced.error().value() != ENOENT && !not_inside(synced.error())) {
        return std::unexpected(io_error(synced.error()));
      }
    }
    return {};
  }

  std::expected<void, InstallError> write_new_state() {
    if (auto written = write_state_file(state_path(root_), journal_.state); !written) {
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

 private:
  // One staged object to its place: renamed when this is its last use,
  // else copied; a move done by an earlier application is skipped.
  std::expected<void, InstallError> place(const Move& move) {
    if (auto ok = check_manifest_path(move.to); !ok) return std::unexpected(bad_manifest(fmt_path_error(ok.error())));
    const std::string source = objects_folder(journal_.state.release_id) + "/" + move.sha256.hex();
    const std::string parent = parent_of(move.to);
    if (auto made = platform::make_dirs_beneath(root_fd_, parent); !made) {
      return std::unexpected(io_error(made.error(), fmt::format("create {}: {}", local_text(root_, parent),
                                                                io_error_text(made.error()))));
    }
    auto target_st = platform::stat_beneath(root_fd_, move.to);
    auto source_st = platform::stat_beneath(root_fd_, source);
    if (!source_st) {
      if (!target_st || S_ISDIR(target_st->st_mode)) {
        return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("staged copy of {} is missing; run repair", move.to)));
      }
    } else {
      // An empty folder (left by an old release) cannot be replaced by a rename.
      if (target_st && S_ISDIR(target_st->st_mode)) {
        if (auto gone = platform::rmdir_beneath(root_fd_, move.to); !gone) {
          return std::unexpected(io_error(gone.error(), fmt::format("replace {}: {}", local_text(root_, move.to),
                                                                    io_error_text(gone.error()))));
        }
      }
      std::string from = source;
      if (!move.last) {
        from = copies_folder(journal_.state.release_id) + "/" + move.sha256.hex() + ".kel-part";
        if (auto copied = copy_durably(root_fd_, source, from); !copied) {
          return std::unexpected(io_error(copied.error(), fmt::format("copy to {}: {}", local_text(root_, move.to),
                                                                      io_error_text(copied.error()))));
        }
        steps_.done();
      }
      if (auto renamed = rename_with_retry(root_fd_, from, move.to); !renamed) {
        return std::unexpected(io_error(renamed.error(), fmt::format("replace {}: {}", local_text(root_, move.to),
                                                                     io_error_text(renamed.error()))));
      }
      steps_.done();
    }
    for (std::string dir = parent; touched_dirs_.insert(dir).second && !dir.empty();) dir = parent_of(dir);
    return {};
  }

  const std::filesystem::path& root_;
  int root_fd_;
  const Journal& journal_;
  std::vector<std::string> deletes_;
  CaseTwins twins_;
  Steps steps_;
  std::set<std::string> touched_dirs_{""};
};

}  // namespace

std::expected<void, InstallError> apply_journal(const std::filesystem::path& root, const Journal& journal) {
  auto opened = platform::open_dir(root);
  if (!opened) return std::unexpected(io_error(opened.error()));
  UniqueFd root_fd(*opened);
  JournalApplication application(root, root_fd.get(), journal);
  if (auto done = application.remove_stale_files(); !done) return done;
  application.prune_emptied_folders();
  if (auto done = application.place_staged_objects(); !done) return done;
  if (auto done = application.mark_executables(); !done) return done;
  if (auto done = application.flush_touched_folders(); !done) return done;
  if (auto done = application.write_new_state(); !done) return done;
  if (auto done = application.remove_journal(); !done) return done;
  application.remove_staging();
  return {};
}

std::expected<void, InstallError> recover_journal(const std::filesystem::path& root, bool repair) {
  auto opened = platform::open_dir(root);
  if (!opened) return {};
  UniqueFd root_fd(*opened);
  auto bytes = read_journal_bytes(root_fd.get());
  if (!bytes) return {};
  auto journal = read_journal(*bytes);
  if (!journal) {
    if (auto removed = platform::unlink_beneath(root_fd.get(), kJournalFile);
        !removed && removed.error().value() != ENOENT) {
      return std::unexpected(io_error(removed.error()));
    }
    return {};
  }
  if (repair && !finishable(root_fd.get(), *journal)) {
    if (auto removed = platform::unlink_beneath(root_fd.get(), kJournalFile);
        !removed && removed.error().value() != ENOENT) {
      return std::unexpected(io_error(removed.error()));
    }
    return {};
  }
  // Something put in the way since the journal was written (a file where a
  // folder must go, a folder of the user's where a file must go) would stop
  // the application half way with a bare OS error: name it instead.
  if (auto placeable = check_commit_targets(root, *journal); !placeable) return placeable;
  return apply_journal(root, *journal);
}

}  // namespace kel::install
