#pragma once
// The child's side of a start, shared by every way this layer starts a
// program: everything is built before the fork, and after it the child makes
// only async-signal-safe calls on that memory until exec.

#include <sys/types.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "kel/platform/child_process.hpp"
#include "kel/platform/errno_code.hpp"

namespace kel::platform::detail {

struct PreparedExec {
  PreparedExec() = default;
  PreparedExec(PreparedExec&&) = delete;
  ~PreparedExec();

  std::vector<std::string> candidates;  // paths to try in order: one, or one per PATH folder
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  char* const* envp = nullptr;  // ours when no environment was given
  std::vector<char*> env_pointers;
  std::string working_dir;  // empty: ours
  int program_fd = -1;      // run this open file; -1: the candidates
  std::string program_relative;  // "./" and its path beneath the working folder; empty: none
  int working_dir_fd = -1;  // enter this open folder; -1: working_dir
  int streams[3] = {-1, -1, -1};  // the file for 0, 1 and 2; -1: leave ours
  std::vector<int> keep_fds;
  bool own_process_group = false;
  bool end_with_parent = false;
  pid_t parent = 0;
  int null_fd = -1;
};

// Builds what the child needs. Refuses (EINVAL) what exec cannot carry: a
// NUL anywhere, a name that is empty or holds "=".
std::expected<void, std::error_code> prepare_exec(const ChildSpec& spec, PreparedExec& out);

// In the child: closes `close_fds` (the parent's ends of the start's pipes),
// sets up the process, waits for one byte on `gate_fd` when it is not -1,
// and execs. Exec's errno goes to `error_fd`, then the child exits 127.
[[noreturn]] void run_prepared(const PreparedExec& exec, int gate_fd, int error_fd, std::initializer_list<int> close_fds);

// fork() without the handlers that libraries register for it: the only safe
// fork in a child of a threaded process, whose locks may be held by threads
// that did not come along.
pid_t plain_fork();

// Reads exec's errno from the read end of a start's error pipe: 0 once the
// pipe reads end of file (the program runs), else the error.
int read_exec_error(int fd);

// Opens a held child's gate and waits until its program runs: 0, or the
// errno of opening the gate or of exec. Closes both descriptors.
int open_gate(int& gate_fd, int& error_fd);

// The default action for every signal and none blocked, as a program
// expects to start. Async-signal-safe.
void reset_signal_dispositions();

// Marks every open descriptor from `first` up close-on-exec, so that exec
// leaves the program only those below it (and those made inheritable again
// afterwards). Where close_range cannot do it (missing before Linux 5.9,
// refusing the flag on 5.9 and 5.10) each descriptor listed in
// /proc/self/fd is marked, or every number up to the limit without /proc.
// Async-signal-safe.
void close_on_exec_from(int first);

ChildExit exit_from_status(int status);
void close_fd(int& fd);
using platform::errno_code;

}  // namespace kel::platform::detail
