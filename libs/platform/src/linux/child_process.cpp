#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "kel/platform/process_job.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace kel::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ChildExit from_status(int status) {
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

// The child's side between fork and exec: only async-signal-safe calls, on
// memory prepared before the fork.
[[noreturn]] void run_child(int gate_fd, int error_fd, int parent_gate_fd, int parent_error_fd, int null_fd, int output_fd, const char* program,
                            char* const* argv, char* const* envp, const char* working_dir) {
  // Without the launcher's ends, the gate reads end of file when the launcher
  // goes away before opening it.
  ::close(parent_gate_fd);
  ::close(parent_error_fd);
  ::setpgid(0, 0);
  // The launcher's threads may block signals and its libraries may ignore
  // some (SIGPIPE); a game starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  const int out = output_fd >= 0 ? output_fd : null_fd;
  if (::dup2(null_fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    int err = errno;
    (void)!::write(error_fd, &err, sizeof err);
    ::_exit(127);
  }
  // Nothing else of the launcher's open files reaches the game.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the launcher gave up on this start

  if (::chdir(working_dir) == 0) ::execve(program, argv, envp);
  int err = errno;
  (void)!::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::create_held(const ChildSpec& spec) {
  // Everything the child needs is built before the fork.
  std::string program = spec.program.string();
  std::string working_dir = spec.working_dir.string();
  std::vector<std::string> env_text;
  env_text.reserve(spec.environment.size());
  for (const auto& [name, value] : spec.environment) {
    // A name with "=" or a NUL anywhere cannot be handed to exec intact.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return std::unexpected(std::error_code(EINVAL, std::generic_category()));
    env_text.push_back(name + "=" + value);
  }
  for (const auto& arg : spec.args)
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  if (program.find('\0') != std::string::npos || working_dir.find('\0') != std::string::npos)
    return std::unexpected(std::error_code(EINVAL, std::generic_category()));

  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(errno_code());
  // The gate is a socket pair so that opening it never raises SIGPIPE in the
  // launcher when the child is already gone.
  int gate[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    auto ec = errno_code();
    ::close(null_fd);
    return std::unexpected(ec);
  }
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    auto ec = errno_code();
    ::close(null_fd);
    ::close(gate[0]);
    ::close(gate[1]);
    return std::unexpected(ec);
  }

  pid_t pid = ::fork();
  if (pid == 0)
    run_child(gate[1], errors[1], gate[0], errors[0], null_fd, spec.output_fd, program.c_str(), argv.data(), envp.data(),
              working_dir.c_str());
  auto fork_error = errno_code();
  ::close(null_fd);
  ::close(gate[1]);
  ::close(errors[1]);
  if (pid < 0) {
    ::close(gate[0]);
    ::close(errors[0]);
    return std::unexpected(fork_error);
  }
  // Set from both sides, so the group exists whichever runs first.
  ::setpgid(pid, pid);
  return ChildProcess(pid, gate[0], errors[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      gate_fd_(std::exchange(other.gate_fd_, -1)),
      exec_error_fd_(std::exchange(other.exec_error_fd_, -1)),
      resumed_(other.resumed_),
      exit_(other.exit_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    gate_fd_ = std::exchange(other.gate_fd_, -1);
    exec_error_fd_ = std::exchange(other.exec_error_fd_, -1);
    resumed_ = other.resumed_;
    exit_ = other.exit_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !resumed_ && !exit_) {
    // Closing the gate alone would let it exit; the kill makes sure, and the
    // wait leaves no zombie behind.
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(gate_fd_);
  close_fd(exec_error_fd_);
  pid_ = -1;
}

std::expected<void, std::error_code> ChildProcess::resume() {
  if (pid_ <= 0 || resumed_ || gate_fd_ < 0) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  const char go = 1;
  ssize_t sent;
  do {
    sent = ::send(gate_fd_, &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  auto send_error = errno_code();
  close_fd(gate_fd_);
  if (sent != 1) {
    wait();
    return std::unexpected(send_error);
  }
  // End of file: exec closed the pipe and the program runs. Bytes: its errno.
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(exec_error_fd_, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close_fd(exec_error_fd_);
  if (got == 0) {
    resumed_ = true;
    return {};
  }
  wait();
  return std::unexpected(std::error_code(got == sizeof err ? err : EIO, std::generic_category()));
}

std::optional<ChildExit> ChildProcess::try_wait() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_ = from_status(status);
  return exit_;
}

std::optional<ChildExit> ChildProcess::wait() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_ = from_status(status);
  return exit_;
}

}  // namespace kel::platform
