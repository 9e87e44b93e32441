#pragma once
// What the process tests look at from outside: /proc, files the scripts
// write, and a condition that becomes true within a time.
//
// Process numbers are reused at once on a busy machine (and at once for sure
// while another test chooses the next number), so a process is followed
// through a pidfd opened while it is known to run, never by its number
// after it may have ended.

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kel/testing/eventually.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel::platform::testing {

using test_support::eventually;

// A /proc file read whole; empty when the process is gone, also when it
// goes while the file is read.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// The fields of /proc/<pid>/stat after the command name; empty when gone.
inline std::string stat_after_name(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 > text.size() ? std::string() : text.substr(close + 2);
}

// Alive and not a zombie. Only for a number that cannot have passed to
// another process yet (one that is known to run, or a child not reaped).
inline bool process_runs(pid_t pid) {
  std::string rest = stat_after_name(pid);
  return !rest.empty() && rest[0] != 'Z';
}

// The parent's number; 0 when gone.
inline pid_t parent_of(pid_t pid) {
  std::string rest = stat_after_name(pid);
  auto blank = rest.find(' ');
  return blank == std::string::npos ? 0 : static_cast<pid_t>(std::atol(rest.c_str() + blank + 1));
}

// One process followed through a pidfd: its end is seen whatever later
// takes its number.
class ProcessWatch {
 public:
  // Opened while `pid` runs; none when it does not (or has no pidfd here).
  static std::optional<ProcessWatch> of(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    ProcessWatch watch(fd);
    if (watch.ended() || !process_runs(pid)) return std::nullopt;
    return watch;
  }
  ProcessWatch(ProcessWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProcessWatch& operator=(ProcessWatch&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~ProcessWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Exited (a zombie has).
  bool ended() const {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  }

 private:
  explicit ProcessWatch(int fd) : fd_(fd) {}
  int fd_;
};

// Live processes whose command line mentions `text` (a test's own folder):
// found by what they run, whatever their numbers.
inline int processes_mentioning(const std::string& text) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_proc_file("/proc/" + name + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) == std::string::npos) continue;
    std::string rest = stat_after_name(static_cast<pid_t>(std::stol(name)));
    if (!rest.empty() && rest[0] != 'Z') ++count;
  }
  return count;
}

// Zombies whose parent is this process: children nobody has reaped.
inline int zombies_of_ours() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string rest = stat_after_name(static_cast<pid_t>(std::stol(name)));
    if (rest.size() > 2 && rest[0] == 'Z' && rest.compare(2, self.size() + 1, self + " ") == 0) ++count;
  }
  return count;
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::string text = kel::test_support::read_file(file);
  return text.empty() || text.back() != '\n' ? 0 : std::stoi(text);
}

}  // namespace kel::platform::testing
