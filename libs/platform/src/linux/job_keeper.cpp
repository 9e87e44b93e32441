#include "job_keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_exec.hpp"
#include "kel/platform/fd_io.hpp"

extern char** environ;

namespace kel::platform::detail {

namespace {

// The keeper's argv[0]; with the socket on fd 3 it marks a keeper start.
constexpr char kKeeperName[] = "kel-job-keeper";
constexpr int kKeeperSocket = 3;

// One message a packet: a kind byte and a 32-bit value.
enum MessageKind : char {
  kReady = 'r',        // keeper to launcher: running; value: the first process's pid, with its pidfd
  kStartFailed = 'e',  // keeper to launcher: could not start; value: errno
  kFirstEnded = 'x',   // keeper to launcher: value: the first process's wait status
  kKillAll = 'k',      // launcher to keeper
};
constexpr std::size_t kMessageSize = 5;

// Async-signal-safe: used between fork and exec too.
void send_message(int fd, char kind, std::int32_t value) {
  char packet[kMessageSize];
  packet[0] = kind;
  std::memcpy(packet + 1, &value, sizeof value);
  (void)!::send(fd, packet, sizeof packet, MSG_NOSIGNAL);
}

// The ready message carries the first process's pidfd, opened by the keeper
// while the process is its unreaped child, so it names that process alone.
void send_ready(int fd, pid_t first, int pidfd) {
  char packet[kMessageSize];
  packet[0] = kReady;
  const std::int32_t value = first;
  std::memcpy(packet + 1, &value, sizeof value);
  iovec part{packet, sizeof packet};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (pidfd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
  }
  (void)!::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// What the dynamic loader reads to load this executable as it loaded the
// launcher (a private library folder, preloads, tunables). The keeper needs
// nothing else of the launcher's environment, and the game gets its own.
bool loader_variable(std::string_view pair) {
  return pair.starts_with("LD_") || pair.starts_with("GLIBC_TUNABLES=");
}

// Decimal digits of a positive number into `out` (at least 12 bytes).
void format_pid(pid_t pid, char* out) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

struct KeeperEnvironment {
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

struct StartFds {
  int control_ours, control;  // the socket: the launcher's end, the keeper's
  int gate_ours, gate;
  int error_ours, error;
};

// In the keeper-to-be, a grandchild of the threaded launcher: only
// async-signal-safe calls until exec.
[[noreturn]] void become_keeper(const PreparedExec& exec, const StartFds& fds, char* const* envp) {
  ::close(fds.control_ours);
  auto fail = [&](int err) {
    send_message(fds.control, kStartFailed, err);
    ::_exit(127);
  };
  // Away from the launcher's terminal signals and its folder; exec keeps the
  // signal mask and ignored signals, so both start from the defaults.
  ::setpgid(0, 0);
  if (::chdir("/") != 0) fail(errno);
  reset_signal_dispositions();
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(errno);

  const pid_t first = plain_fork();
  if (first == 0) run_prepared(exec, fds.gate, fds.error, {fds.gate_ours, fds.error_ours, fds.control});
  if (first < 0) fail(errno);
  ::setpgid(first, first);
  // The gate and the error pipe are between the launcher and the first process alone.
  ::close(fds.gate_ours);
  ::close(fds.gate);
  ::close(fds.error_ours);
  ::close(fds.error);

  char pid_text[12];
  format_pid(first, pid_text);
  char name[sizeof kKeeperName];
  std::memcpy(name, kKeeperName, sizeof kKeeperName);
  char* argv[] = {name, pid_text, nullptr};
  // The socket on fd 3, the null device on 0 to 2 (the launcher's streams are
  // not the keeper's to hold open), nothing else. Both are lifted first so
  // that no dup2 overwrites the other.
  const int null_fd = ::fcntl(exec.null_fd, F_DUPFD_CLOEXEC, 10);
  const int control = ::fcntl(fds.control, F_DUPFD_CLOEXEC, 10);
  if (null_fd < 0 || control < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
      ::dup2(control, kKeeperSocket) < 0) {
    const int err = errno;
    ::kill(first, SIGKILL);
    fail(err);
  }
  close_on_exec_from(kKeeperSocket + 1);
  ::execve("/proc/self/exe", argv, envp);
  const int err = errno;
  ::kill(first, SIGKILL);  // held at its gate, it never ran
  send_message(kKeeperSocket, kStartFailed, err);
  ::_exit(127);
}

// ---- The keeper itself, after its exec ----

// Kills every child of the keeper: a child's number cannot pass to another
// process before the keeper reaps it, and the keeper reaps only between
// rounds. Orphans of the killed become children in their turn.
void kill_children(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[1024];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, ")" included.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') continue;
    if (std::atoi(close + 4) == self) ::kill(std::atoi(entry->d_name), SIGKILL);
  }
  ::closedir(proc);
}

[[noreturn]] void keeper_main(pid_t first) {
  ::prctl(PR_SET_NAME, kKeeperName, 0, 0, 0);
  const pid_t self = ::getpid();
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  const int signals = ::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  int launcher = kKeeperSocket;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, first, 0));
  send_ready(launcher, first, pidfd);
  if (pidfd >= 0) ::close(pidfd);

  bool first_reaped = false;
  bool killing = false;
  for (;;) {
    for (;;) {
      int status = 0;
      const pid_t ended = retry_on_eintr([&] { return ::waitpid(-1, &status, WNOHANG); });
      if (ended > 0) {
        if (ended == first) {
          first_reaped = true;
          if (launcher >= 0) send_message(launcher, kFirstEnded, status);
        }
        continue;
      }
      if (ended < 0) ::_exit(0);  // the job's last process has ended
      break;
    }
    // The game's own group while its leader is unreaped: until then the
    // group's number cannot belong to anybody else.
    auto kill_job = [&] {
      if (!first_reaped) ::kill(-first, SIGKILL);
      kill_children(self);
    };
    if (killing) kill_job();
    pollfd waits[2] = {{signals, POLLIN, 0}, {launcher, POLLIN, 0}};
    // Orphans of the killed arrive without a signal: look again soon.
    const int timeout = killing || signals < 0 ? 20 : -1;
    if (::poll(waits, launcher >= 0 ? 2 : 1, timeout) <= 0) continue;
    if (waits[0].revents != 0) {
      signalfd_siginfo info[8];
      while (::read(signals, info, sizeof info) > 0) {
      }
    }
    if (launcher >= 0 && waits[1].revents != 0) {
      char packet[kMessageSize];
      const ssize_t n = retry_on_eintr([&] { return ::recv(launcher, packet, sizeof packet, MSG_DONTWAIT); });
      if (n > 0 && packet[0] == kKillAll) {
        // At once, before anything is reaped: the launcher kills the first
        // process too, and its group is reachable only while it is unreaped.
        killing = true;
        kill_job();
      } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
        // The launcher has gone (or dropped the job): the game goes on.
        ::close(launcher);
        launcher = -1;
      }
    }
  }
}

bool is_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Runs before main: a keeper start never reaches the program's own code.
[[gnu::constructor(101)]] void run_keeper_when_started_as_one(int argc, char** argv, char**) {
  if (argc != 2 || argv == nullptr || std::strcmp(argv[0], kKeeperName) != 0 || !is_socket(kKeeperSocket)) return;
  const long first = std::strtol(argv[1], nullptr, 10);
  if (first <= 0) ::_exit(127);
  keeper_main(static_cast<pid_t>(first));
}

}  // namespace

std::expected<KeeperLink, std::error_code> KeeperLink::start(const ChildSpec& spec) {
  PreparedExec exec;
  if (auto prepared = prepare_exec(spec, exec); !prepared) return std::unexpected(prepared.error());
  KeeperEnvironment keeper_env;
  for (char** pair = environ; pair != nullptr && *pair != nullptr; ++pair)
    if (loader_variable(*pair)) keeper_env.text.emplace_back(*pair);
  for (auto& pair : keeper_env.text) keeper_env.pointers.push_back(pair.data());
  keeper_env.pointers.push_back(nullptr);
  int control[2], gate[2], errors[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return std::unexpected(errno_code());
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    auto ec = errno_code();
    ::close(control[0]);
    ::close(control[1]);
    return std::unexpected(ec);
  }
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    auto ec = errno_code();
    for (int fd : {control[0], control[1], gate[0], gate[1]}) ::close(fd);
    return std::unexpected(ec);
  }
  const StartFds fds{control[0], control[1], gate[0], gate[1], errors[0], errors[1]};
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t keeper = plain_fork();
    if (keeper == 0) become_keeper(exec, fds, keeper_env.pointers.data());
    ::_exit(keeper < 0 ? 127 : 0);
  }
  auto fork_error = errno_code();
  ::close(control[1]);
  ::close(gate[1]);
  ::close(errors[1]);
  KeeperLink link(control[0], gate[0], errors[0]);
  if (middle < 0) return std::unexpected(fork_error);
  int status = 0;
  retry_on_eintr([&] { return ::waitpid(middle, &status, 0); });
  link.read_messages(true);
  if (link.first_pid_ > 0) return link;
  return std::unexpected(std::error_code(link.start_error_ != 0 ? link.start_error_ : ECHILD, std::generic_category()));
}

KeeperLink::KeeperLink(KeeperLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      gate_fd_(std::exchange(other.gate_fd_, -1)),
      error_fd_(std::exchange(other.error_fd_, -1)),
      first_pid_(other.first_pid_),
      first_pidfd_(std::exchange(other.first_pidfd_, -1)),
      start_error_(other.start_error_),
      first_exit_(other.first_exit_) {}

KeeperLink::~KeeperLink() {
  close_fd(fd_);
  close_fd(gate_fd_);
  close_fd(error_fd_);
  close_fd(first_pidfd_);
}

std::expected<void, std::error_code> KeeperLink::resume_first() {
  if (gate_fd_ < 0) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  const int err = open_gate(gate_fd_, error_fd_);
  if (err == 0) return {};
  // The first process was the job's only one: the keeper reaps it and ends.
  while (fd_ >= 0) read_messages(true);
  return std::unexpected(std::error_code(err, std::generic_category()));
}

void KeeperLink::read_messages(bool block) {
  while (fd_ >= 0) {
    char packet[kMessageSize + 1];
    iovec part{packet, sizeof packet};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const int flags = MSG_CMSG_CLOEXEC | (block ? 0 : MSG_DONTWAIT);
    const ssize_t n = retry_on_eintr([&] { return ::recvmsg(fd_, &message, flags); });
    if (n > 0) {
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
        if (first_pidfd_ < 0 && packet[0] == kReady) first_pidfd_ = passed;
        else ::close(passed);
      }
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A keeper that exits with a kill request of ours unread resets the
    // socket: that error comes once, before the messages it sent, which are
    // still to be read, and then the end.
    if (n < 0 && errno == ECONNRESET) continue;
    if (n <= 0) {
      close_fd(fd_);  // the keeper has exited
      return;
    }
    if (static_cast<std::size_t>(n) == kMessageSize) {
      std::int32_t value = 0;
      std::memcpy(&value, packet + 1, sizeof value);
      if (packet[0] == kReady) first_pid_ = value;
      else if (packet[0] == kStartFailed) start_error_ = value;
      else if (packet[0] == kFirstEnded) first_exit_ = exit_from_status(value);
    }
    if (block) return;
  }
}

std::optional<ChildExit> KeeperLink::first_exit() {
  read_messages(false);
  return first_exit_;
}

std::optional<ChildExit> KeeperLink::wait_first() {
  while (!first_exit_ && fd_ >= 0) read_messages(true);
  // A keeper that is gone says nothing more; the process may still run.
  if (!first_exit_ && first_pidfd_ >= 0) {
    pollfd wait{first_pidfd_, POLLIN, 0};
    while (retry_on_eintr([&] { return ::poll(&wait, 1, -1); }) == 0) {
    }
  }
  return first_exit_;
}

bool KeeperLink::first_running() {
  read_messages(false);
  if (first_exit_) return false;
  // Without a pidfd only the keeper can tell.
  if (first_pidfd_ < 0) return fd_ >= 0;
  pollfd wait{first_pidfd_, POLLIN, 0};
  return retry_on_eintr([&] { return ::poll(&wait, 1, 0); }) == 0;
}

bool KeeperLink::keeper_alive() {
  read_messages(false);
  return fd_ >= 0;
}

void KeeperLink::kill_all() {
  if (fd_ >= 0) send_message(fd_, kKillAll, 0);
  // Also when the keeper has lost it: through its pidfd, which cannot name
  // another process.
  if (first_pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, first_pidfd_, SIGKILL, nullptr, 0U);
}

}  // namespace kel::platform::detail
