// The game's job on Linux.
//
// Preferred form: a cgroup v2 group made under the launcher's own group. The
// kernel puts every process that a member starts into the same group, and no
// call of the game (setsid, setpgid, double fork) takes a process out of it;
// "cgroup.events" says whether any live process is left (zombies are not),
// and "cgroup.kill" ends them all at once. It needs a mounted cgroup v2
// hierarchy and the right to make a group under our own, which a desktop
// session delegates to the user's processes and which root always has.
//
// Fallback form, where no group can be made (no cgroup v2, no delegation):
// the game's process group, plus every process whose parent is a known member,
// found by walking /proc. The launcher becomes child subreaper, so a member
// whose parent exits is handed to the launcher instead of init and is still
// found under a known parent. What this form can miss is a process whose
// parent exits between two walks after it left the process group; the
// control group has no such gap, which is why it is preferred.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "kel/platform/process_job.hpp"

namespace kel::platform {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::expected<void, std::error_code> write_small_file(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code());
  ssize_t n = ::write(fd, text.data(), text.size());
  auto ec = errno_code();
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return std::unexpected(n < 0 ? ec : std::error_code(EIO, std::generic_category()));
  return {};
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// /proc/self/mountinfo writes blanks and backslashes in paths as octal escapes.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      bool octal = true;
      int value = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        char c = i + k < text.size() ? text[i + k] : 'x';
        if (c < '0' || c > '7') octal = false;
        else value = value * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The folder of the launcher's own cgroup v2 group, or why there is none.
std::expected<std::filesystem::path, std::string> own_control_group() {
  std::string own;
  {
    std::istringstream lines(read_small_file("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("0::")) own = line.substr(3);
  }
  if (own.empty()) return std::unexpected(std::string("the launcher is in no cgroup v2 group"));
  std::istringstream lines(read_small_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto after = split_blanks(std::string_view(line).substr(dash + 3));
    if (after.empty() || after[0] != "cgroup2") continue;
    auto before = split_blanks(std::string_view(line).substr(0, dash));
    if (before.size() < 5) continue;
    std::string root = unescape_mount_path(before[3]);
    std::string point = unescape_mount_path(before[4]);
    std::string rel;
    if (root == "/") rel = own;
    else if (own == root) rel = "/";
    else if (own.starts_with(root + "/")) rel = own.substr(root.size());
    else continue;
    return std::filesystem::path(point) / std::filesystem::path(rel).relative_path();
  }
  return std::unexpected(std::string("no cgroup v2 hierarchy is mounted"));
}

constexpr std::string_view kGroupPrefix = "kel-job-";

// Groups left by launchers that have exited (their games ended since) are
// removed; a group that still holds processes cannot be removed and stays.
void remove_abandoned_groups(const std::filesystem::path& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kGroupPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kGroupPrefix.size());
    pid_t owner = 0;
    if (!parse_number(rest.substr(0, rest.find('-')), owner) || owner <= 0) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());
  }
}

std::expected<std::filesystem::path, std::string> make_control_group() {
  auto parent = own_control_group();
  if (!parent) return std::unexpected(parent.error());
  remove_abandoned_groups(*parent);
  static std::atomic<unsigned> counter{0};
  auto dir = *parent / (std::string(kGroupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return std::unexpected("cannot make a group under " + parent->string() + ": " + errno_code().message());
  }
  return dir;
}

// One line of /proc/<pid>/stat.
struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::uint64_t start = 0;  // clock ticks after boot; with the pid it names one process
};

std::optional<ProcEntry> read_proc_entry(pid_t pid) {
  std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold anything, ")" included.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = split_blanks(std::string_view(text).substr(close + 1));
  // Fields after the name: state(3) ppid(4) pgrp(5) ... starttime(22).
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcEntry e;
  e.pid = pid;
  e.state = fields[0][0];
  if (!parse_number(fields[1], e.ppid) || !parse_number(fields[2], e.pgrp) || !parse_number(fields[19], e.start))
    return std::nullopt;
  return e;
}

std::vector<ProcEntry> read_proc_table() {
  std::vector<ProcEntry> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    if (auto e = read_proc_entry(pid)) table.push_back(*e);
  }
  ::closedir(dir);
  return table;
}

bool is_live_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

std::vector<pid_t> read_group_procs(const std::filesystem::path& group) {
  std::vector<pid_t> pids;
  std::istringstream lines(read_small_file(group / "cgroup.procs"));
  for (std::string line; std::getline(lines, line);) {
    pid_t pid = 0;
    if (parse_number(std::string_view(line), pid) && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

ProcessJob ProcessJob::create() {
  if (auto job = create(JobForm::control_group)) return std::move(*job);
  // create(process_group) cannot fail.
  return std::move(*create(JobForm::process_group));
}

std::expected<ProcessJob, std::error_code> ProcessJob::create(JobForm form) {
  ProcessJob job;
  if (form == JobForm::control_group) {
    auto dir = make_control_group();
    if (!dir) return std::unexpected(std::error_code(EACCES, std::generic_category()));
    job.form_ = JobForm::control_group;
    job.group_dir_ = std::move(*dir);
    job.form_reason_ = "a control group of its own at " + job.group_dir_.string();
    return job;
  }
  job.form_ = JobForm::process_group;
  auto why = own_control_group();
  job.form_reason_ = why ? "process group: no control group was asked for" : "process group: " + why.error();
  if (!become_child_subreaper()) job.form_reason_ += "; the launcher could not become child subreaper";
  return job;
}

ProcessJob::ProcessJob(ProcessJob&& other) noexcept
    : form_(other.form_),
      form_reason_(std::move(other.form_reason_)),
      group_dir_(std::exchange(other.group_dir_, {})),
      leader_(std::exchange(other.leader_, -1)),
      leader_start_(other.leader_start_),
      members_(std::move(other.members_)) {}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
  if (this != &other) {
    if (!group_dir_.empty()) ::rmdir(group_dir_.c_str());
    form_ = other.form_;
    form_reason_ = std::move(other.form_reason_);
    group_dir_ = std::exchange(other.group_dir_, {});
    leader_ = std::exchange(other.leader_, -1);
    leader_start_ = other.leader_start_;
    members_ = std::move(other.members_);
  }
  return *this;
}

ProcessJob::~ProcessJob() {
  // Fails while processes are left in it: the group then outlives us with the
  // game, and a later launcher removes it once it is empty.
  if (!group_dir_.empty()) ::rmdir(group_dir_.c_str());
}

std::expected<void, std::error_code> ProcessJob::assign(ChildProcess& child) {
  if (child.pid() <= 0 || child.resumed()) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  leader_ = child.pid();
  if (form_ == JobForm::control_group) {
    auto written = write_small_file(group_dir_ / "cgroup.procs", std::to_string(leader_));
    if (written) return {};
    // Making a group is allowed but moving into it is not (the two need
    // different rights): the process group still holds the game.
    ::rmdir(group_dir_.c_str());
    group_dir_.clear();
    form_ = JobForm::process_group;
    form_reason_ = "process group: the control group refused the process: " + written.error().message();
    if (!become_child_subreaper()) form_reason_ += "; the launcher could not become child subreaper";
  }
  auto entry = read_proc_entry(leader_);
  if (!entry) return std::unexpected(std::error_code(ESRCH, std::generic_category()));
  leader_start_ = entry->start;
  members_.clear();
  members_[leader_] = leader_start_;
  return {};
}

void ProcessJob::refresh_members() {
  auto table = read_proc_table();
  std::map<pid_t, std::uint64_t> live;
  for (const auto& e : table) {
    auto known = members_.find(e.pid);
    if (known != members_.end() && known->second == e.start) live[e.pid] = e.start;
  }
  // Fixed point: a process belongs when it is in the game's process group or
  // its parent belongs; a process started before its supposed parent is an
  // unrelated one that got a reused number.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : table) {
      if (live.contains(e.pid)) continue;
      bool in_group = e.pgrp == leader_ && e.start >= leader_start_;
      auto parent = live.find(e.ppid);
      bool under_member = parent != live.end() && e.start >= parent->second;
      if (in_group || under_member) {
        live[e.pid] = e.start;
        grew = true;
      }
    }
  }
  members_ = std::move(live);
  // Orphans handed to us as subreaper are ours to reap once they end; the
  // started process itself is reaped by its ChildProcess.
  const pid_t self = ::getpid();
  for (const auto& e : table) {
    if (e.state == 'Z' && e.ppid == self && e.pid != leader_ && members_.contains(e.pid))
      ::waitpid(e.pid, nullptr, WNOHANG);
  }
}

bool ProcessJob::any_alive() {
  if (leader_ <= 0) return false;
  if (form_ == JobForm::control_group) {
    std::istringstream lines(read_small_file(group_dir_ / "cgroup.events"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("populated ")) return line == "populated 1";
    return false;
  }
  refresh_members();
  for (const auto& [pid, start] : members_) {
    auto e = read_proc_entry(pid);
    if (e && e->start == start && is_live_state(e->state)) return true;
  }
  return false;
}

void ProcessJob::terminate() {
  if (leader_ <= 0) return;
  using namespace std::chrono_literals;
  if (form_ == JobForm::control_group) {
    if (write_small_file(group_dir_ / "cgroup.kill", "1")) return;
    // Kernels before 5.14 have no cgroup.kill: kill what is listed until the
    // list stays empty (a fork between two reads shows up in the next).
    for (int round = 0; round < 100; ++round) {
      auto pids = read_group_procs(group_dir_);
      if (pids.empty()) return;
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(5ms);
    }
    return;
  }
  for (int round = 0; round < 100; ++round) {
    refresh_members();
    ::kill(-leader_, SIGKILL);
    bool any = false;
    for (const auto& [pid, start] : members_) {
      auto e = read_proc_entry(pid);
      if (!e || e->start != start || !is_live_state(e->state)) continue;
      ::kill(pid, SIGKILL);
      any = true;
    }
    if (!any) return;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace kel::platform
