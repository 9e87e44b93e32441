#pragma once
// What the window benchmarks share: starting programs with a chosen
// environment and standard streams, a session bus of their own, and the
// processes of one window program by role.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kel::bench {

std::vector<std::string> current_environment();

// Starts argv[0] (looked for in PATH when it has no "/") with exactly `env`
// ("NAME=value" entries); the streams not given stay ours. The child's
// number, or -1; the caller signals and reaps it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdout_fd = -1,
            int stderr_fd = -1, int stdin_fd = -1);

// A session bus of its own, as a desktop session has one: without any, GLib
// starts one through dbus-launch on the X display, which costs seconds.
struct SessionBus {
  pid_t pid = -1;
  std::string address;  // empty when it did not start
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
};

// "ui" for the program's own process, "web" and "network" for WebKit's.
std::string role_of(const std::string& process_name, bool root);

bool alive(pid_t pid);

// Waits a while for WebKit processes of other programs to end; those left.
std::vector<pid_t> wait_until_alone();

// Ends `pid` with SIGTERM, reaps it, and waits a while for the processes of
// `tree` (its web and network processes, which end when they lose it).
void end_program(pid_t pid, const std::vector<pid_t>& tree);

std::string pid_list(const std::vector<pid_t>& pids);

}  // namespace kel::bench
