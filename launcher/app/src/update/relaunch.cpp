#include "update/relaunch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "clean_environment.hpp"

namespace kel::launcher {

void relaunch(const std::filesystem::path& target) {
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls are made.
  const std::string program = target.string();
  const auto environment = current_environment();
  std::vector<std::string> entries;
  for (const auto& [name, value] : clean_environment(environment)) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};

  // Started through a short-lived middle process, so that the new launcher
  // belongs to nobody here and never lingers as our child.
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  if (middle > 0) {
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kel::launcher
