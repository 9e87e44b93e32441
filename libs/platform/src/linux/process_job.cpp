// The game's job on Linux.
//
// Preferred form: a cgroup v2 group made under the launcher's own group
// (control_group.hpp). "cgroup.events" says whether any live process is left,
// and "cgroup.kill" ends them all at once. It needs a mounted cgroup v2
// hierarchy and the right to make a group under our own, which a desktop
// session delegates to the user's processes and which root always has. The
// first process is the launcher's own child.
//
// Fallback form, where no group can be made: a keeper process per job, the
// child subreaper of the game's processes (job_keeper.hpp). The first process
// is the keeper's child, and the keeper reports its end.

#include "kel/platform/process_job.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "control_group.hpp"
#include "job_keeper.hpp"

namespace kel::platform {

ProcessJob::ProcessJob() = default;

ProcessJob ProcessJob::create() {
  auto dir = detail::make_control_group();
  if (dir) return in_control_group(std::move(*dir));
  // Why no group could be made is why this form is in use.
  return in_process_group("process group: " + dir.error());
}

std::expected<ProcessJob, std::error_code> ProcessJob::create(JobForm form) {
  if (form == JobForm::process_group) return in_process_group("process group: no control group was asked for");
  auto dir = detail::make_control_group();
  if (!dir) return std::unexpected(std::error_code(EACCES, std::generic_category()));
  return in_control_group(std::move(*dir));
}

ProcessJob ProcessJob::in_control_group(std::filesystem::path dir) {
  ProcessJob job;
  job.form_ = JobForm::control_group;
  job.group_dir_ = std::move(dir);
  job.form_reason_ = "a control group of its own at " + job.group_dir_.string();
  return job;
}

ProcessJob ProcessJob::in_process_group(std::string reason) {
  ProcessJob job;
  job.form_ = JobForm::process_group;
  job.form_reason_ = std::move(reason);
  return job;
}

ProcessJob::ProcessJob(ProcessJob&& other) noexcept
    : form_(other.form_),
      form_reason_(std::move(other.form_reason_)),
      first_pid_(other.first_pid_),
      group_dir_(std::exchange(other.group_dir_, {})),
      first_(std::move(other.first_)),
      keeper_(std::move(other.keeper_)) {
  other.first_.reset();
}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
  if (this != &other) {
    remove_group();
    form_ = other.form_;
    form_reason_ = std::move(other.form_reason_);
    first_pid_ = other.first_pid_;
    group_dir_ = std::exchange(other.group_dir_, {});
    first_ = std::move(other.first_);
    other.first_.reset();
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

ProcessJob::~ProcessJob() { remove_group(); }

void ProcessJob::remove_group() {
  // An ended first process is reaped here at the latest.
  if (first_) first_->try_wait();
  // Fails while processes are left in it: the group then outlives us with
  // the game, and a later launcher removes it once it is empty.
  if (!group_dir_.empty()) ::rmdir(group_dir_.c_str());
}

std::expected<void, std::error_code> ProcessJob::start(const ChildSpec& spec) {
  if (first_pid_ > 0) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  ChildSpec first = spec;
  first.own_process_group = true;
  if (form_ == JobForm::control_group) {
    auto child = ChildProcess::start_held(first);
    if (!child) return std::unexpected(child.error());
    auto moved = detail::move_into_group(group_dir_, child->pid());
    if (moved) {
      first_pid_ = child->pid();
      auto resumed = child->resume();
      first_.emplace(std::move(*child));
      return resumed;
    }
    // Making a group is allowed but moving into it is not (the two need
    // different rights): the held child is ended before it ran anything, and
    // a keeper holds the game instead.
    { ChildProcess unrun = std::move(*child); }
    ::rmdir(group_dir_.c_str());
    group_dir_.clear();
    form_ = JobForm::process_group;
    form_reason_ = "process group: the control group refused the process: " + moved.error().message();
  }
  auto keeper = detail::KeeperLink::start(first);
  if (!keeper) return std::unexpected(keeper.error());
  first_pid_ = keeper->first_pid();
  keeper_ = std::make_unique<detail::KeeperLink>(std::move(*keeper));
  return keeper_->resume_first();
}

std::optional<ChildExit> ProcessJob::first_exit() {
  if (first_) return first_->try_wait();
  if (keeper_) return keeper_->first_exit();
  return std::nullopt;
}

std::optional<ChildExit> ProcessJob::wait_first() {
  if (first_) return first_->wait();
  if (keeper_) return keeper_->wait_first();
  return std::nullopt;
}

bool ProcessJob::any_alive() {
  if (first_) return first_->running() || detail::group_populated(group_dir_);
  if (keeper_) return keeper_->first_running() || keeper_->keeper_alive();
  return false;
}

void ProcessJob::terminate() {
  if (first_) {
    detail::kill_group(group_dir_);
    // Our own unreaped child, should it have left the group.
    first_->signal(SIGKILL);
  }
  if (keeper_) keeper_->kill_all();
}

}  // namespace kel::platform
