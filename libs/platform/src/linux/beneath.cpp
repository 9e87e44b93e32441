#include "kel/platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "kel/platform/durable.hpp"
#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"
#include "kel/platform/unique_fd.hpp"

namespace kel::platform {

namespace {


std::vector<std::string_view> split(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool bad_segment(std::string_view seg) { return seg.empty() || seg == "." || seg == ".."; }

// 0 = unknown, 1 = openat2 works, -1 = the kernel lacks it or a sandbox
// (a seccomp profile of a container runtime) refuses it.
std::atomic<int> g_openat2_state{0};
// Non-zero in tests: the errno that openat2 answers instead of running.
std::atomic<int> g_openat2_simulated_errno{0};

long call_openat2(int dirfd, const char* path, open_how* how) {
  if (int simulated = g_openat2_simulated_errno.load(std::memory_order_relaxed); simulated != 0) {
    errno = simulated;
    return -1;
  }
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof(*how));
}

constexpr std::uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int try_openat2(int dirfd, const std::string& rel, int flags, mode_t mode, std::uint64_t resolve = kNoLinks) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags);
  // O_TMPFILE shares bits with O_DIRECTORY, so test for all of them.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = resolve;
  while (true) {
    long fd = retry_on_eintr([&] { return call_openat2(dirfd, rel.c_str(), &how); });
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN) continue;  // a rename raced the lookup; try again
    return -1;
  }
}

// Whether openat2 works at all here: a sandbox refuses every call with EPERM,
// while an EPERM for one file is that file's own answer.
bool openat2_refused(int dirfd) {
  int fd = try_openat2(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EPERM || errno == ENOSYS;
}

// Component-by-component walk for kernels without openat2.
std::expected<int, std::error_code> walk_open(int dirfd, std::string_view rel, int flags, mode_t mode) {
  auto parts = split(rel);
  for (auto seg : parts) {
    if (bad_segment(seg)) return std::unexpected(errno_code(EXDEV));
  }
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return std::unexpected(errno_code());
  UniqueFd cur_guard(cur);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string seg(parts[i]);
    int next = ::openat(cur_guard.get(), seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno_code(errno == ENOTDIR ? ELOOP : errno));
    cur_guard.reset(next);
  }
  std::string last(parts.back());
  int fd = ::openat(cur_guard.get(), last.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(errno_code());
  return fd;
}

// As many links as one lookup of the kernel follows.
constexpr int kMaxLinks = 40;

// The walk that stands in for openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS on O_PATH, with the same answers: links are taken
// while they stay beneath `dirfd` (a relative target, ".." that does not
// climb above it), an absolute target or a climb out is EXDEV, more than
// kMaxLinks links ELOOP, a file where a folder is needed ENOTDIR. Each
// component is opened O_PATH | O_NOFOLLOW, so nothing blocks and nothing
// needs leave to read. Only the text of a link is followed, so a /proc
// magic link is never taken: its target names no place beneath the folder.
std::expected<int, std::error_code> walk_path(int dirfd, std::string_view rel) {
  std::vector<UniqueFd> folders;  // [0] the folder itself, then each one entered
  int first = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(errno_code());
  folders.emplace_back(first);
  auto here = [&] { return folders.back().get(); };
  auto open_here = [&]() -> std::expected<int, std::error_code> {
    int fd = ::openat(here(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code());
    return fd;
  };
  std::string rest(rel);
  int links = 0;
  for (;;) {
    if (rest.starts_with('/')) return std::unexpected(errno_code(EXDEV));
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string::npos;
    const std::string seg = rest.substr(0, slash);
    rest = last ? std::string() : rest.substr(slash + 1);
    // "a//b", "a/./b" and a trailing "/" stay where they are.
    while (rest.starts_with('/')) rest.erase(0, 1);
    if (seg.empty() || seg == ".") {
      if (last) return open_here();
      continue;
    }
    if (seg == "..") {
      if (folders.size() == 1) return std::unexpected(errno_code(EXDEV));
      folders.pop_back();
      if (last) return open_here();
      continue;
    }
    UniqueFd entry(::openat(here(), seg.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return std::unexpected(errno_code());
    struct stat st{};
    if (::fstat(entry.get(), &st) != 0) return std::unexpected(errno_code());
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::unexpected(errno_code(ELOOP));
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(entry.get(), "", target, sizeof target);
      if (n < 0) return std::unexpected(errno_code());
      if (static_cast<std::size_t>(n) == sizeof target) return std::unexpected(errno_code(ENAMETOOLONG));
      if (n == 0) return std::unexpected(errno_code(ENOENT));
      // The target takes the link's place; a "/" after the link still asks
      // for a folder.
      std::string followed(target, static_cast<std::size_t>(n));
      if (!last) followed += "/" + rest;
      rest = std::move(followed);
      continue;
    }
    if (last) return entry.release();
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_code(ENOTDIR));
    folders.push_back(std::move(entry));
  }
}

// Whatever `rel` names beneath `dirfd`, opened O_PATH: through openat2
// where it works, else through the walk, which answers the same.
std::expected<int, std::error_code> open_path_beneath(int dirfd, std::string_view rel) {
  if (rel.empty()) return std::unexpected(errno_code(ENOENT));
  if (g_openat2_state.load(std::memory_order_relaxed) >= 0) {
    std::string text(rel);
    int fd = try_openat2(dirfd, text, O_PATH | O_CLOEXEC, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return fd;
    int e = errno;
    if (e != ENOSYS && e != EPERM) return std::unexpected(errno_code(e));
    if (e == ENOSYS || openat2_refused(dirfd)) g_openat2_state.store(-1, std::memory_order_relaxed);
  }
  return walk_path(dirfd, rel);
}

}  // namespace

void simulate_openat2_for_testing(Openat2Simulation simulation) {
  int e = 0;
  switch (simulation) {
    case Openat2Simulation::real: e = 0; break;
    case Openat2Simulation::missing: e = ENOSYS; break;
    case Openat2Simulation::refused: e = EPERM; break;
  }
  g_openat2_simulated_errno.store(e);
  g_openat2_state.store(0);
}

std::expected<int, std::error_code> open_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  return fd;
}

std::expected<int, std::error_code> open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  if (rel.empty()) return std::unexpected(errno_code(ENOENT));
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (g_openat2_state.load(std::memory_order_relaxed) >= 0) {
    std::string text(rel);
    int fd = try_openat2(dirfd, text, flags, mode);
    if (fd >= 0) {
      g_openat2_state.store(1, std::memory_order_relaxed);
      return fd;
    }
    int e = errno;
    if (e != ENOSYS && e != EPERM) return std::unexpected(errno_code(e));
    // Without openat2, or refused it by a sandbox: the walk answers instead,
    // also for this call (it gives a file's own EPERM again).
    if (e == ENOSYS || openat2_refused(dirfd)) g_openat2_state.store(-1, std::memory_order_relaxed);
  }
  return walk_open(dirfd, rel, flags, mode);
}

std::expected<int, std::error_code> open_program_beneath(int dirfd, std::string_view rel) {
  auto opened = open_path_beneath(dirfd, rel);
  if (!opened) return opened;
  UniqueFd file(*opened);
  // What exec would refuse anyway, refused here with a plain answer. An
  // O_PATH descriptor neither blocks on a FIFO nor needs leave to read.
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_code());
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errno_code(EACCES));
  return file.release();
}

std::expected<ParentDir, std::error_code> open_parent_beneath(int dirfd, std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (bad_segment(name)) return std::unexpected(errno_code(EINVAL));
  if (slash == std::string_view::npos) {
    int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_code());
    return ParentDir{fd, name};
  }
  auto fd = open_beneath(dirfd, rel.substr(0, slash), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return ParentDir{*fd, name};
}

std::expected<struct stat, std::error_code> stat_beneath(int dirfd, std::string_view rel) {
  auto parent = open_parent_beneath(dirfd, rel);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd guard(parent->fd);
  std::string name(parent->name);
  struct stat st{};
  if (::fstatat(guard.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_code());
  return st;
}

std::expected<void, std::error_code> make_dirs_beneath(int dirfd, std::string_view rel) {
  if (rel.empty()) return {};
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return std::unexpected(errno_code());
  UniqueFd guard(cur);
  for (auto seg_view : split(rel)) {
    if (bad_segment(seg_view)) return std::unexpected(errno_code(EINVAL));
    std::string seg(seg_view);
    if (::mkdirat(guard.get(), seg.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno_code());
    int next = ::openat(guard.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno_code(errno == ENOTDIR ? ENOTDIR : errno));
    guard.reset(next);
  }
  return {};
}

std::expected<void, std::error_code> unlink_beneath(int dirfd, std::string_view rel) {
  auto parent = open_parent_beneath(dirfd, rel);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd guard(parent->fd);
  std::string name(parent->name);
  if (::unlinkat(guard.get(), name.c_str(), 0) != 0) return std::unexpected(errno_code());
  return {};
}

std::expected<void, std::error_code> rmdir_beneath(int dirfd, std::string_view rel) {
  auto parent = open_parent_beneath(dirfd, rel);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd guard(parent->fd);
  std::string name(parent->name);
  if (::unlinkat(guard.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno_code());
  return {};
}

namespace {

// Removes `name` inside the open folder `parent`, descending into folders
// through descriptors opened without following links.
std::expected<void, std::error_code> remove_tree_at(int parent, const std::string& name, int depth) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_code());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_code());
    return {};
  }
  if (depth > 256) return std::unexpected(errno_code(ELOOP));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::unexpected(errno_code());
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view n(entry->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::expected<void, std::error_code> result;
  for (const auto& child : names) {
    result = remove_tree_at(::dirfd(dir), child, depth + 1);
    if (!result) break;
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(errno_code());
  return {};
}

}  // namespace

std::expected<void, std::error_code> remove_all_beneath(int dirfd, std::string_view rel) {
  auto parent = open_parent_beneath(dirfd, rel);
  if (!parent) {
    if (parent.error().value() == ENOENT) return {};
    return std::unexpected(parent.error());
  }
  UniqueFd guard(parent->fd);
  return remove_tree_at(guard.get(), std::string(parent->name), 0);
}

std::expected<void, std::error_code> rename_beneath(int dirfd, std::string_view from, std::string_view to) {
  auto from_parent = open_parent_beneath(dirfd, from);
  if (!from_parent) return std::unexpected(from_parent.error());
  UniqueFd from_guard(from_parent->fd);
  auto to_parent = open_parent_beneath(dirfd, to);
  if (!to_parent) return std::unexpected(to_parent.error());
  UniqueFd to_guard(to_parent->fd);
  std::string from_name(from_parent->name);
  std::string to_name(to_parent->name);
  if (::renameat(from_guard.get(), from_name.c_str(), to_guard.get(), to_name.c_str()) != 0) {
    return std::unexpected(errno_code());
  }
  return {};
}

std::expected<int, std::error_code> create_exclusive(int dirfd, std::string_view rel, mode_t mode) {
  auto parent = open_parent_beneath(dirfd, rel);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd guard(parent->fd);
  std::string name(parent->name);
  // Usually nothing is there: the entry is removed only when the create finds one.
  for (int tries = 0; tries < 8; ++tries) {
    int fd = ::openat(guard.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno_code());
    if (::unlinkat(guard.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno_code());
  }
  return std::unexpected(errno_code(EEXIST));
}

std::expected<void, std::error_code> sync_parent_beneath(int dirfd, std::string_view rel) {
  auto parent = open_parent_beneath(dirfd, rel);
  if (!parent) return std::unexpected(parent.error());
  UniqueFd guard(parent->fd);
  return sync_dir_fd(guard.get());
}

}  // namespace kel::platform
