#pragma once
// A game's first process started inside a job that holds everything it
// starts.
//
// The first process is held before exec until it is inside the job, so no
// process of the game ever runs outside it. The job answers whether any of
// its processes is alive (zombies do not count) and ends them all on request,
// and never signals a process by a number that may have passed to another
// program. Nothing ends the job when its owner goes away: games outlive the
// launcher.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "kel/platform/child_process.hpp"

namespace kel::platform {

namespace detail {
class KeeperLink;
}

enum class JobForm {
  // A cgroup v2 group of its own: the kernel keeps every descendant in it,
  // whatever it does with sessions or process groups.
  control_group,
  // A keeper process per job that is the child subreaper of the game's
  // processes, for where no control group can be made.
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
  // Ends nothing; removes an emptied control group.
  ~ProcessJob();

  JobForm form() const { return form_; }
  // Why this form is in use, for the curious reader of a log.
  const std::string& form_reason() const { return form_reason_; }

  // Starts the job's first process, in a process group of its own, and
  // waits until its program runs; once per job. Fails with the system's
  // error, exec's included, and then nothing of the start is left running.
  // A control group that refuses the process turns the job into the
  // process-group form instead of failing the start.
  std::expected<void, std::error_code> start(const ChildSpec& spec);

  // The first process's number; -1 before a start.
  pid_t first_pid() const { return first_pid_; }
  // Without waiting: how the first process ended, or none while it runs.
  // The answer is kept once known.
  std::optional<ChildExit> first_exit();
  // Waits until the first process has ended; none when how it ended is not
  // known (its keeper was gone).
  std::optional<ChildExit> wait_first();

  // The first process, or any other process of the job, alive; zombies are
  // not alive. The first process is asked itself first, so it counts while it
  // runs also when it has left the job (a keeper killed, a control group
  // left).
  bool any_alive();

  // Kills every process of the job, also those that left its process group
  // or session, and then the first process itself, wherever it is. Does not
  // wait. Failures are ignored.
  void terminate();

 private:
  ProcessJob();
  static ProcessJob in_control_group(std::filesystem::path dir);
  static ProcessJob in_process_group(std::string reason);
  void remove_group();

  JobForm form_ = JobForm::process_group;
  std::string form_reason_;
  pid_t first_pid_ = -1;
  std::filesystem::path group_dir_;           // control group: its folder
  std::optional<ChildProcess> first_;         // control group: the first process, our child
  std::unique_ptr<detail::KeeperLink> keeper_;  // process group: the keeper, whose child it is
};

}  // namespace kel::platform
