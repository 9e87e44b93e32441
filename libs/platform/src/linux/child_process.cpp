#include "kel/platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_exec.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel::platform {

using detail::close_fd;

namespace {

pid_t wait_pid(pid_t pid, int& status, int flags) {
  return retry_on_eintr([&] { return ::waitpid(pid, &status, flags); });
}

struct Forked {
  pid_t pid = -1;
  int gate_fd = -1;   // held: our end of the gate
  int error_fd = -1;  // read end of exec's error pipe
};

// Forks the child. A held child waits on a gate, a socket pair so that
// opening it never raises SIGPIPE here when the child is already gone; exec's
// errno comes back through a close-on-exec pipe.
std::expected<Forked, std::error_code> fork_child(const ChildSpec& spec, bool held) {
  detail::PreparedExec exec;
  if (auto prepared = detail::prepare_exec(spec, exec); !prepared) return std::unexpected(prepared.error());
  int gate[2] = {-1, -1};
  if (held && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) return std::unexpected(errno_code());
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    auto ec = errno_code();
    close_fd(gate[0]);
    close_fd(gate[1]);
    return std::unexpected(ec);
  }
  const pid_t pid = ::fork();
  if (pid == 0) detail::run_prepared(exec, gate[1], errors[1], {gate[0], errors[0]});
  auto fork_error = errno_code();
  close_fd(gate[1]);
  close_fd(errors[1]);
  if (pid < 0) {
    close_fd(gate[0]);
    close_fd(errors[0]);
    return std::unexpected(fork_error);
  }
  // Set from both sides, so the group exists whichever runs first.
  if (spec.own_process_group) ::setpgid(pid, pid);
  return Forked{pid, gate[0], errors[0]};
}

}  // namespace

std::expected<ChildProcess, std::error_code> ChildProcess::start_held(const ChildSpec& spec) {
  auto forked = fork_child(spec, true);
  if (!forked) return std::unexpected(forked.error());
  return ChildProcess(forked->pid, forked->gate_fd, forked->error_fd);
}

std::expected<ChildProcess, std::error_code> ChildProcess::start(const ChildSpec& spec) {
  auto forked = fork_child(spec, false);
  if (!forked) return std::unexpected(forked.error());
  ChildProcess child(forked->pid, -1, forked->error_fd);
  int err = detail::read_exec_error(child.exec_error_fd_);
  close_fd(child.exec_error_fd_);
  if (err != 0) {
    child.wait();
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  child.resumed_ = true;
  return child;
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
    wait();
  }
  close_fd(gate_fd_);
  close_fd(exec_error_fd_);
  pid_ = -1;
}

std::expected<void, std::error_code> ChildProcess::resume() {
  if (pid_ <= 0 || resumed_ || gate_fd_ < 0) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  const int err = detail::open_gate(gate_fd_, exec_error_fd_);
  if (err == 0) {
    resumed_ = true;
    return {};
  }
  wait();
  return std::unexpected(std::error_code(err, std::generic_category()));
}

std::optional<ChildExit> ChildProcess::try_wait() {
  running();
  return exit_;
}

bool ChildProcess::running() {
  if (exit_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t answer = wait_pid(pid_, status, WNOHANG);
  if (answer == pid_) exit_ = detail::exit_from_status(status);
  return answer == 0;
}

std::optional<ChildExit> ChildProcess::wait() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  if (wait_pid(pid_, status, 0) == pid_) exit_ = detail::exit_from_status(status);
  return exit_;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !try_wait()) ::kill(pid_, sig);
}

std::expected<void, std::error_code> start_detached(const ChildSpec& spec) {
  detail::PreparedExec exec;
  if (auto prepared = detail::prepare_exec(spec, exec); !prepared) return std::unexpected(prepared.error());
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return std::unexpected(errno_code());
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The middle only forks and exits: the program is handed to init (or the
    // session's subreaper), which reaps it and its orphans.
    const pid_t program = detail::plain_fork();
    if (program == 0) detail::run_prepared(exec, -1, errors[1], {errors[0]});
    if (program < 0) {
      int err = errno;
      (void)!::write(errors[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  auto fork_error = errno_code();
  close_fd(errors[1]);
  if (middle < 0) {
    close_fd(errors[0]);
    return std::unexpected(fork_error);
  }
  int status = 0;
  wait_pid(middle, status, 0);
  // End of file once the middle has exited and the program runs.
  int err = detail::read_exec_error(errors[0]);
  close_fd(errors[0]);
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

}  // namespace kel::platform
