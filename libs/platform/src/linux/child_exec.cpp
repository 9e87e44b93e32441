#include "child_exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "kel/platform/fd_io.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace kel::platform::detail {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ChildExit exit_from_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

PreparedExec::~PreparedExec() { close_fd(null_fd); }

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// As exec's own search does: each folder of PATH in order, an empty entry
// meaning the current folder.
std::vector<std::string> search_candidates(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    out.push_back((folder.empty() ? std::string(".") : std::string(folder)) + "/" + name);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

[[noreturn]] void fail(int error_fd, int err) {
  (void)!::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

int exec_at(int fd, const PreparedExec& exec) {
  return static_cast<int>(::syscall(SYS_execveat, fd, "", exec.argv.data(), exec.envp, AT_EMPTY_PATH));
}

// Runs the open file itself. The kernel hands a "#!" script to its
// interpreter by a path, and refuses (ENOENT) to make one up from a
// close-on-exec descriptor: a script is then run by its path beneath the
// working folder, which the child has entered through the folder's
// descriptor, once that path is seen to name the very file opened. The
// interpreter opens the script by that path again: someone who may change
// the folder's entries can swap another file in meanwhile, as they could
// change the script itself. A link that leads out of the folder was refused
// when the file was opened.
[[noreturn]] void exec_open_file(int fd, const PreparedExec& exec, int error_fd) {
  exec_at(fd, exec);
  int err = errno;
  if (err == ENOENT && !exec.program_relative.empty()) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::stat(exec.program_relative.c_str(), &named) != 0) fail(error_fd, errno);
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) fail(error_fd, ESTALE);
    ::execve(exec.program_relative.c_str(), exec.argv.data(), exec.envp);
    err = errno;
  }
  fail(error_fd, err);
}

}  // namespace

std::expected<void, std::error_code> prepare_exec(const ChildSpec& spec, PreparedExec& out) {
  const auto invalid = std::unexpected(std::error_code(EINVAL, std::generic_category()));
  std::string program = spec.program.string();
  if (has_nul(program)) return invalid;
  for (const auto& arg : spec.args)
    if (has_nul(arg)) return invalid;
  const bool search = spec.search_path && !program.empty() && program.find('/') == std::string::npos;
  out.candidates = search ? search_candidates(program) : std::vector<std::string>{program};
  out.argv_text.push_back(program);
  out.argv_text.insert(out.argv_text.end(), spec.args.begin(), spec.args.end());
  for (auto& a : out.argv_text) out.argv.push_back(a.data());
  out.argv.push_back(nullptr);

  if (spec.environment) {
    for (const auto& [name, value] : *spec.environment) {
      // A name with "=" or a NUL anywhere cannot be handed to exec intact.
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) return invalid;
      out.env_text.push_back(name + "=" + value);
    }
    for (auto& e : out.env_text) out.env_pointers.push_back(e.data());
    out.env_pointers.push_back(nullptr);
    out.envp = out.env_pointers.data();
  } else {
    out.envp = environ;
  }

  out.program_fd = spec.program_fd;
  out.working_dir_fd = spec.working_dir_fd;
  if (!spec.program_in_working_dir.empty()) {
    const std::string& relative = spec.program_in_working_dir;
    if (spec.program_fd < 0 || spec.working_dir_fd < 0 || relative.starts_with('/') || has_nul(relative)) return invalid;
    out.program_relative = "./" + relative;
  }
  if (spec.working_dir) {
    out.working_dir = spec.working_dir->string();
    if (out.working_dir.empty() || has_nul(out.working_dir)) return invalid;
  }

  out.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (out.null_fd < 0) return std::unexpected(errno_code());
  const ChildStream* streams[3] = {&spec.input, &spec.output, &spec.error};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->is_null_device()) out.streams[i] = out.null_fd;
    else if (!streams[i]->is_inherited()) out.streams[i] = streams[i]->fd();
  }
  out.keep_fds = spec.keep_fds;
  out.own_process_group = spec.own_process_group;
  out.end_with_parent = spec.end_with_parent;
  out.parent = ::getpid();
  return {};
}

void reset_signal_dispositions() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

namespace {

// The descriptor that a /proc/self/fd entry names; -1 for "." and "..".
int descriptor_named(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Through the open descriptors that /proc lists; false when it cannot list
// them to the end.
bool mark_listed_close_on_exec(int first) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(dirent64) char buffer[4096];
  ssize_t n = 0;
  while ((n = ::getdents64(dir, buffer, sizeof buffer)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const int fd = descriptor_named(entry->d_name);
      if (fd >= first) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      at += entry->d_reclen;
    }
  }
  ::close(dir);
  return n == 0;
}

}  // namespace

void close_on_exec_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (mark_listed_close_on_exec(first)) return;
  // No /proc: every number that can be open. A limit without bound stops at
  // the kernel's own default ceiling of open files.
  constexpr rlim_t kCeiling = 1U << 20;
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kCeiling ? limit.rlim_cur : kCeiling;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

int open_gate(int& gate_fd, int& error_fd) {
  const char go = 1;
  const ssize_t sent = retry_on_eintr([&] { return ::send(gate_fd, &go, 1, MSG_NOSIGNAL); });
  const int send_error = errno;
  close_fd(gate_fd);
  const int err = sent == 1 ? read_exec_error(error_fd) : send_error;
  close_fd(error_fd);
  return err;
}

void run_prepared(const PreparedExec& exec, int gate_fd, int error_fd, std::initializer_list<int> close_fds) {
  // Without the parent's ends, the gate reads end of file when the parent
  // goes away before opening it.
  for (int fd : close_fds)
    if (fd >= 0) ::close(fd);
  if (exec.end_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent is already gone: a failed start, not a program that runs.
    if (::getppid() != exec.parent) fail(error_fd, ECHILD);
  }
  if (exec.own_process_group) ::setpgid(0, 0);
  // Our threads may block signals and our libraries may ignore some
  // (SIGPIPE); a program starts with the defaults.
  reset_signal_dispositions();

  // A descriptor among 0..2 would be overwritten by an earlier dup2: lift
  // the program, the working folder and the streams' sources first.
  int program_fd = exec.program_fd;
  int working_dir_fd = exec.working_dir_fd;
  for (int* fd : {&program_fd, &working_dir_fd}) {
    if (*fd >= 0 && *fd < 3 && (*fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3)) < 0) fail(error_fd, errno);
  }
  int source[3] = {exec.streams[0], exec.streams[1], exec.streams[2]};
  for (int i = 0; i < 3; ++i) {
    if (source[i] >= 0 && source[i] < 3 && source[i] != i) {
      source[i] = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
      if (source[i] < 0) fail(error_fd, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (source[i] < 0) continue;
    if (source[i] == i ? ::fcntl(i, F_SETFD, 0) < 0 : ::dup2(source[i], i) < 0) fail(error_fd, errno);
  }
  // Nothing else of ours reaches the program.
  close_on_exec_from(3);
  for (int fd : exec.keep_fds)
    if (fd >= 3) ::fcntl(fd, F_SETFD, 0);

  if (gate_fd >= 0) {
    char go = 0;
    const ssize_t n = retry_on_eintr([&] { return ::read(gate_fd, &go, 1); });
    if (n != 1) ::_exit(127);  // the parent gave up on this start
  }
  if (working_dir_fd >= 0) {
    if (::fchdir(working_dir_fd) != 0) fail(error_fd, errno);
  } else if (!exec.working_dir.empty() && ::chdir(exec.working_dir.c_str()) != 0) {
    fail(error_fd, errno);
  }
  if (program_fd >= 0) exec_open_file(program_fd, exec, error_fd);

  // As exec's own search: a folder where the name is missing or may not be
  // run is passed over, and "may not be run" wins over "missing".
  int err = ENOENT;
  bool denied = false;
  for (const auto& candidate : exec.candidates) {
    ::execve(candidate.c_str(), exec.argv.data(), exec.envp);
    err = errno;
    if (exec.candidates.size() == 1) break;
    if (err == EACCES) denied = true;
    else if (err != ENOENT && err != ENOTDIR) break;
  }
  if (denied && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  fail(error_fd, err);
}

pid_t plain_fork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

int read_exec_error(int fd) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got); });
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return 0;
  return got == sizeof err && err != 0 ? err : EIO;
}

}  // namespace kel::platform::detail
