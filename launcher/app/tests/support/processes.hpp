#pragma once
// Child processes for the tests that run real programs: a private Xvfb
// display, and a program run with a chosen environment.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kel/platform/child_process.hpp"

namespace kel::test {

// An X server on a display number that it picks itself (-displayfd).
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::optional<platform::ChildProcess> server_;
  std::string display_;
};

// The current environment with some variables set and some removed.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset);

struct Spawned {
  std::optional<platform::ChildProcess> process;
  pid_t pid = -1;
  int stdout_fd = -1;  // read ends of the child's output streams
  int stderr_fd = -1;
};
// Runs argv[0] (a path) with exactly `env` ("NAME=value" entries).
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

struct Finished {
  int exit_code = -1;  // -1 when the child was ended by a signal
  std::string stdout_text;
  std::string stderr_text;
};
Finished wait_for(Spawned& child);
Finished run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The live processes under `ancestor` (children, their children and so on)
// whose name (as /proc shows it, at most 15 bytes) is `name`.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name);

}  // namespace kel::test
