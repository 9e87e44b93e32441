#pragma once
// FIFOs put where a program expects one of its files, for tests of readers
// that must not wait on one. A reader that does wait (in open or in read)
// would hang its test for ever: `finishes_despite_fifo` runs the reader on a
// thread and, when it has not returned in time, gives the FIFO a writer and
// an end, so the reader goes on and the test fails instead of hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace kel::test_support {

inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

// True when `reader` returned within `timeout`.
inline bool finishes_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& reader,
                                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
  auto done = std::async(std::launch::async, reader);
  if (done.wait_for(timeout) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

}  // namespace kel::test_support
