#pragma once
// Runs a piece of a test as a user without rights to files it does not own:
// as root, in a child process that first becomes "nobody", since root may
// read and write anywhere; as anyone else, in this process.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kel::test_support {

// `body`'s text, as the unprivileged user sees it.
inline std::string as_unprivileged_user(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string text = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "setuid failed";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

}  // namespace kel::test_support
