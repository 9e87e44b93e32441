/*
 * Starts real programs for the tests, captures their output through pipes and finds running
 * processes in /proc. run_program is spawn followed by wait_for: spawn closes its own write ends,
 * so that reading ends when the child's side closes, and wait_for reads the output before it waits
 * for the exit, since a child blocked on a full pipe would never end. A failed start throws
 * nothing here: it leaves an empty process, and wait_for then gives exit code -1.
 */
#include "support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kel/base/fd_io.hpp"

extern char** environ;

namespace kel::test {
namespace {

// Reads until the end of the stream. An error ends the loop too, and what was read so far is
// returned.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Splits at the first '=', so a value may hold more of them: "A=b=c" gives "A" and "b=c". Entries
// without '=' are dropped.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

}  // namespace

// Does not throw when a step fails: the display name stays empty, and ok() reports that.
Xvfb::Xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  platform::ChildSpec spec;
  spec.program = "Xvfb";
  spec.search_path = true;
  spec.args = {"-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1600x1000x24", "-noreset"};
  spec.input = platform::ChildStream::inherited();
  spec.output = platform::ChildStream::inherited();
  // The pipe is created close-on-exec, so the write end must be named here to reach the server.
  spec.keep_fds = {fds[1]};
  auto started = platform::ChildProcess::start(spec);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return;
  }
  server_.emplace(std::move(*started));
  // The server writes its display number and a newline once it has chosen one: "99\n" becomes
  // ":99". If it ends before that, read returns 0, because the write end in this process is
  // already closed, and no display is set.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  if (!line.empty()) display_ = ":" + line;
}

Xvfb::~Xvfb() {
  if (server_) {
    server_->signal(SIGTERM);
    // Waits after the signal so that no zombie is left and the display is free again.
    server_->wait();
  }
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset) {
  // Names to be set are dropped from the inherited entries as well, so each appears once with its
  // new value. A name in both lists ends up set.
  std::set<std::string> drop(unset.begin(), unset.end());
  for (const auto& [k, v] : set) drop.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!drop.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// `argv` must hold at least the program. On failure the pipes already opened are closed and the
// result has no process.
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2], out[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  platform::ChildSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.environment = pairs_of(env);
  spec.input = platform::ChildStream::inherited();
  spec.output = platform::ChildStream::to(out[1]);
  spec.error = platform::ChildStream::to(fds[1]);
  auto started = platform::ChildProcess::start(spec);
  ::close(fds[1]);
  ::close(out[1]);
  if (!started) {
    ::close(fds[0]);
    ::close(out[0]);
    return {};
  }
  Spawned spawned;
  spawned.pid = started->pid();
  spawned.process.emplace(std::move(*started));
  spawned.stdout_fd = out[0];
  spawned.stderr_fd = fds[0];
  return spawned;
}

Finished wait_for(Spawned& child) {
  Finished done;
  if (!child.process) return done;
  done.stdout_text = read_all(child.stdout_fd);
  done.stderr_text = read_all(child.stderr_fd);
  ::close(child.stdout_fd);
  ::close(child.stderr_fd);
  // Marks the descriptors as closed, because their numbers may soon be reused for other files.
  child.stdout_fd = child.stderr_fd = -1;
  auto exit = child.process->wait();
  if (exit && !exit->signaled) done.exit_code = exit->value;
  return done;
}

Finished run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Spawned child = spawn(argv, env);
  return wait_for(child);
}

std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& name) {
  struct Entry {
    pid_t parent = 0;
    std::string name;
    char state = 0;
  };
  // All processes are read first, because a parent may be listed after its child.
  std::map<pid_t, Entry> table;
  std::error_code error;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
    const std::string file = dir.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(dir.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // gone meanwhile
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    // Taking the last ')' keeps a name such as "a) b" whole: "12 (a) b) S 1" gives that name,
    // state S and parent 1.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Entry entry;
    entry.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    rest >> entry.state >> entry.parent;
    table.emplace(static_cast<pid_t>(std::stol(file)), entry);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, entry] : table) {
    // Zombies and dead processes are still listed in /proc but no longer run.
    if (entry.name != name || entry.state == 'Z' || entry.state == 'X') continue;
    std::set<pid_t> seen;
    // Climbs from parent to parent until it meets `ancestor`, process 1 or a gap. The table is not
    // read in one instant and process ids are reused, so the links could form a loop; `seen` ends
    // the climb in that case.
    for (pid_t up = entry.parent; up > 1 && seen.insert(up).second;) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
      auto it = table.find(up);
      if (it == table.end()) break;
      up = it->second.parent;
    }
  }
  return found;
}

}  // namespace kel::test
