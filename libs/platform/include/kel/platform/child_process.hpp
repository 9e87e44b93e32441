#pragma once
// Starting a child process: the one way this project runs another program.
//
// The child gets exactly the argument list, environment, working folder and
// standard streams described, default signal handling, and no other open
// file of ours. Between fork and exec it makes only async-signal-safe calls,
// so it may be started from any thread.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kel::platform {

// Where one standard stream of the child goes.
class ChildStream {
 public:
  static ChildStream null_device() { return ChildStream(kNull); }
  static ChildStream inherited() { return ChildStream(kInherited); }
  static ChildStream to(int fd) { return ChildStream(fd < 0 ? kNull : fd); }

  bool is_null_device() const { return fd_ == kNull; }
  bool is_inherited() const { return fd_ == kInherited; }
  int fd() const { return fd_; }  // an open file of ours otherwise

 private:
  static constexpr int kNull = -1;
  static constexpr int kInherited = -2;
  explicit ChildStream(int fd) : fd_(fd) {}
  int fd_;
};

struct ChildSpec {
  // The program's path; also the child's argv[0], as given.
  std::filesystem::path program;
  // An open file of ours that is run in place of looking `program` up (which
  // then only names it in argv[0]), so that the program run is the file
  // opened, whatever its path names by then. The child does not keep it.
  int program_fd = -1;
  // With `program_fd` and `working_dir_fd`: the program's "/"-separated path
  // beneath the working folder, naming the same file. The kernel hands a
  // "#!" script to its interpreter by a path, so a script is run by this one
  // ("./" in front) from the working folder entered through its descriptor,
  // once the path is seen to still name the opened file (ESTALE if not):
  // the interpreter gets a path to the script that it can find its own
  // folder from, resolved from the folder opened, never from the folder's
  // path. Without it a script cannot be run from its descriptor (ENOENT).
  std::string program_in_working_dir;
  // A program name without "/" is looked for in the folders of our PATH.
  bool search_path = false;
  std::vector<std::string> args;  // after argv[0]
  // The child's whole environment, exactly these pairs; none: ours.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  std::optional<std::filesystem::path> working_dir;  // none: ours
  // An open folder of ours to work in, in place of `working_dir`; the child
  // enters it and does not keep it open.
  int working_dir_fd = -1;
  ChildStream input = ChildStream::null_device();
  ChildStream output = ChildStream::null_device();
  ChildStream error = ChildStream::null_device();
  // Open files of ours that the child keeps under the same numbers.
  std::vector<int> keep_fds;
  // The child leads a process group of its own.
  bool own_process_group = false;
  // The child gets SIGTERM when the thread that started it ends (for helpers
  // of tests, which must not outlive a crashed test).
  bool end_with_parent = false;
};

// How a process ended: its exit status, or the signal that killed it.
struct ChildExit {
  bool signaled = false;
  int value = 0;
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

class ChildProcess {
 public:
  // Starts the program and returns once it runs. A program that cannot be
  // run (missing, not a program, a missing working folder) fails the start
  // with exec's error, and nothing is left behind.
  static std::expected<ChildProcess, std::error_code> start(const ChildSpec& spec);
  // Forks the child, which waits before exec until resume(): so that it can
  // be put somewhere first (a job). Fails with the system's error.
  static std::expected<ChildProcess, std::error_code> start_held(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A held child that was never resumed is ended and reaped; a running one goes on.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool resumed() const { return resumed_; }

  // Lets a held child go on and waits until the program runs; exec's error
  // when it cannot (the child has then been reaped).
  std::expected<void, std::error_code> resume();

  // Without waiting: how the process ended, or none while it runs (or when it
  // cannot be asked). The answer is kept once known.
  std::optional<ChildExit> try_wait();
  // Without waiting: true only when asked and the process has not ended.
  bool running();
  // Waits until the process has ended.
  std::optional<ChildExit> wait();
  // Sends a signal while the process is unreaped, so its number is still
  // its own; after that, nothing.
  void signal(int sig);

 private:
  ChildProcess(pid_t pid, int gate_fd, int exec_error_fd) : pid_(pid), gate_fd_(gate_fd), exec_error_fd_(exec_error_fd) {}
  void release();

  pid_t pid_ = -1;
  int gate_fd_ = -1;        // our end of the start gate
  int exec_error_fd_ = -1;  // read end of the close-on-exec pipe that carries exec's errno
  bool resumed_ = false;
  std::optional<ChildExit> exit_;
};

// Starts the program as nobody's child here: a middle process starts it and
// exits at once, so the program is never ours to reap and neither are its
// orphans. Fails with exec's error like ChildProcess::start.
std::expected<void, std::error_code> start_detached(const ChildSpec& spec);

}  // namespace kel::platform
