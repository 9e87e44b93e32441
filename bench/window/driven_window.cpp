/*
 * Talks to a child program in lines over two pipes. start makes the pipes and spawns the child,
 * step writes a name and waits for one line back, and close_input gives the child end of file.
 * Bytes read past a line wait in the window's buffer for the next call. Destruction closes the
 * pipes but neither signals nor reaps the child, which is left to the caller.
 */
#include "driven_window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "bench_session.hpp"
#include "kel/base/fd_io.hpp"

namespace kel::bench {

using Clock = std::chrono::steady_clock;

std::string read_line(int fd, std::string& buffer, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The buffer is searched before the pipe is polled, since one read can bring several lines:
    // "ready\nleft\n" returns "ready" and leaves "left\n" for the next call.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || fd < 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (kel::retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); }) <= 0) return "";
    char chunk[4096];
    const ssize_t n = kel::retry_on_eintr([&] { return ::read(fd, chunk, sizeof chunk); });
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    // Skips the empty piece between neighbouring spaces, so "a  b" gives "a" and "b".
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

DrivenWindow DrivenWindow::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int stderr_fd) {
  DrivenWindow window;
  int out[2], in[2];
  // Close-on-exec keeps our ends out of other children; a stray copy of the write end would stop
  // close_input from ending the program's input.
  if (::pipe2(out, O_CLOEXEC) != 0) return window;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return window;
  }
  window.pid = spawn(argv, env, out[1], stderr_fd, in[0]);
  ::close(out[1]);
  ::close(in[0]);
  window.to = in[1];
  window.from = out[0];
  return window;
}

// The source is left with -1 in each descriptor, so its destructor closes nothing that now belongs
// here.
DrivenWindow::DrivenWindow(DrivenWindow&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      to(std::exchange(other.to, -1)),
      from(std::exchange(other.from, -1)),
      buffer(std::move(other.buffer)) {}

DrivenWindow::~DrivenWindow() {
  close_input();
  if (from >= 0) ::close(from);
}

std::string DrivenWindow::step(const std::string& name) {
  if (to < 0 || !kel::write_all(to, name + "\n")) return "";
  return line();
}

void DrivenWindow::close_input() {
  if (to >= 0) ::close(to);
  to = -1;
}

}  // namespace kel::bench
