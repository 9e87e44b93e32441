/*
 * Starts the child processes of the window benchmarks and waits for processes to go away.
 * SessionBus starts its daemon through spawn with this process's current environment, and owns it
 * until destruction. Children started directly through spawn stay with the caller, who can hand
 * them to end_program. Waits for processes that are not our children poll up to a limit, while
 * waitpid on a child has none.
 */
#include "bench_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kel/platform/child_process.hpp"
#include "process_memory.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace kel::bench {
namespace {

constexpr auto kQuietLimit = std::chrono::seconds(10);   // for a run's own processes to end
constexpr auto kAloneLimit = std::chrono::seconds(120);  // for other programs' WebKit processes to end

platform::ChildStream stream(int fd) {
  return fd >= 0 ? platform::ChildStream::to(fd) : platform::ChildStream::inherited();
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdout_fd, int stderr_fd,
            int stdin_fd) {
  // argv must hold at least the program name: argv[0] is read unchecked and the arguments start
  // after it.
  platform::ChildSpec spec;
  spec.program = argv[0];
  spec.search_path = true;
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.environment.emplace();
  for (const auto& entry : env) {
    // Splits at the first '=' only, so "A=b=c" sets A to "b=c"; an entry without '=' is dropped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) spec.environment->emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  spec.input = stream(stdin_fd);
  spec.output = stream(stdout_fd);
  spec.error = stream(stderr_fd);
  auto child = platform::ChildProcess::start(spec);
  return child ? child->pid() : -1;
}

SessionBus::SessionBus() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  int quiet = ::open("/dev/null", O_WRONLY);
  pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, current_environment(),
              fds[1], quiet);
  ::close(quiet);
  ::close(fds[1]);
  // Our copy of the write end is closed by now, so a daemon that exits early ends this loop with
  // end of file instead of leaving the read waiting.
  char c;
  while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(fds[0]);
}

SessionBus::~SessionBus() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string role_of(const std::string& process_name, bool root) {
  if (root) return "ui";
  // Linux cuts a process name to 15 characters, hence the clipped names here.
  if (process_name == "WebKitWebProces") return "web";
  if (process_name == "WebKitNetworkPr") return "network";
  return process_name;
}

bool alive(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

std::vector<pid_t> wait_until_alone() {
  const auto start = Clock::now();
  std::vector<pid_t> others = other_webkit_processes({});
  while (!others.empty() && Clock::now() - start < kAloneLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    others = other_webkit_processes({});
  }
  return others;
}

void end_program(pid_t pid, const std::vector<pid_t>& tree) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The root is reaped first because a zombie keeps its /proc entry and would still count as
  // alive. The limit covers the whole tree together, not each process.
  const auto ended = Clock::now();
  while (std::any_of(tree.begin(), tree.end(), alive) && Clock::now() - ended < kQuietLimit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string pid_list(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += fmt::format("{}{}", out.empty() ? "" : ", ", p);
  return out;
}

}  // namespace kel::bench
