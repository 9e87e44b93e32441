#pragma once
// A window program driven one step at a time: each line sent on its
// standard input is a step, and the line that comes back on its standard
// output the step's outcome. The programs say "ready" once their page has
// loaded.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kel::bench {

inline constexpr auto kStepLimit = std::chrono::minutes(10);

// One line of `fd`, without its end; empty at the end or after `limit`.
std::string read_line(int fd, std::string& buffer, std::chrono::milliseconds limit = kStepLimit);

// Splits a command line at its spaces.
std::vector<std::string> words(const std::string& line);

struct DrivenWindow {
  pid_t pid = -1;  // -1 when it did not start
  int to = -1, from = -1;
  std::string buffer;

  // Starts `argv` with `env`, its standard error to `stderr_fd`.
  static DrivenWindow start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            int stderr_fd);
  DrivenWindow() = default;
  DrivenWindow(DrivenWindow&& other) noexcept;
  DrivenWindow& operator=(DrivenWindow&&) = delete;
  ~DrivenWindow();

  std::string line() { return read_line(from, buffer); }
  std::string step(const std::string& name);
  // Closes its input: a program that waits for its next step ends.
  void close_input();
};

}  // namespace kel::bench
