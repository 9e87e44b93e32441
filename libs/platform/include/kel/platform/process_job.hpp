#pragma once
// A child process started inside a job that holds everything it starts.
//
// The child is created held at a start gate (forked, waiting before exec),
// then put into its job, then resumed: so no process of the game ever runs
// outside the job. The job answers whether any of its processes is alive
// (zombies do not count) and ends them all on request. Nothing ends the job
// when its owner goes away: games outlive the launcher.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kel::platform {

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program path
  // The child's whole environment, exactly these pairs and nothing inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  std::filesystem::path working_dir;
  int output_fd = -1;  // standard output and error; -1: /dev/null. Input is always /dev/null.
};

// How a process ended: its exit status, or the signal that killed it.
struct ChildExit {
  bool signaled = false;
  int value = 0;
  friend bool operator==(const ChildExit&, const ChildExit&) = default;
};

class ChildProcess {
 public:
  // Forks the child, which waits at its gate in a process group of its own
  // with its standard streams set up. Fails with the system's error.
  static std::expected<ChildProcess, std::error_code> create_held(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was never resumed is ended and reaped; a running one goes on.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool resumed() const { return resumed_; }

  // Opens the gate and waits until the program runs. When exec fails (the
  // program is missing or not a program, the working folder is missing) the
  // child has already exited and this answers exec's error.
  std::expected<void, std::error_code> resume();

  // Without waiting: how the process ended, or none while it runs (or when it
  // cannot be asked). The answer is kept once known.
  std::optional<ChildExit> try_wait();
  // Waits until the process has ended.
  std::optional<ChildExit> wait();

 private:
  ChildProcess(pid_t pid, int gate_fd, int exec_error_fd) : pid_(pid), gate_fd_(gate_fd), exec_error_fd_(exec_error_fd) {}
  void release();

  pid_t pid_ = -1;
  int gate_fd_ = -1;        // our end of the start gate
  int exec_error_fd_ = -1;  // read end of the close-on-exec pipe that carries exec's errno
  bool resumed_ = false;
  std::optional<ChildExit> exit_;
};

enum class JobForm {
  // A cgroup v2 group of its own: the kernel keeps every descendant in it,
  // whatever it does with sessions or process groups.
  control_group,
  // The child's process group plus every descendant found by parent id in
  // /proc, with the launcher as child subreaper so that orphans stay
  // visible under it.
  process_group,
};

class ProcessJob {
 public:
  // A job of the best form this system allows the launcher to make: a control
  // group when a cgroup v2 hierarchy is mounted and a group can be made
  // under the launcher's own, else the process-group form.
  static ProcessJob create();
  // A job of exactly this form; fails when the control group cannot be made.
  static std::expected<ProcessJob, std::error_code> create(JobForm form);

  ProcessJob(ProcessJob&& other) noexcept;
  ProcessJob& operator=(ProcessJob&& other) noexcept;
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  // Removes an emptied control group; ends nothing.
  ~ProcessJob();

  JobForm form() const { return form_; }
  // Why this form is in use, for the curious reader of a log.
  const std::string& form_reason() const { return form_reason_; }

  // Puts a held child into the job; it must not have been resumed yet. A
  // control group that refuses the process turns the job into the
  // process-group form instead of failing the start.
  std::expected<void, std::error_code> assign(ChildProcess& child);

  // Any process of the job alive; zombies are not alive. In the process-group
  // form this also reaps the job's orphans that were handed to the launcher.
  bool any_alive();

  // Kills every process of the job, also those that left its process group
  // or session. Failures are ignored.
  void terminate();

 private:
  ProcessJob() = default;
  void refresh_members();

  JobForm form_ = JobForm::process_group;
  std::string form_reason_;
  std::filesystem::path group_dir_;  // control group: its folder
  pid_t leader_ = -1;                // the assigned child, leader of its process group
  std::uint64_t leader_start_ = 0;
  std::map<pid_t, std::uint64_t> members_;  // process-group form: pid -> start time
};

// Marks the launcher as child subreaper, so that orphaned descendants are
// handed to it instead of to init. Idempotent; false when refused.
bool become_child_subreaper();

}  // namespace kel::platform
