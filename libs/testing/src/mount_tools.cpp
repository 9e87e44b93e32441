/*
 * Helpers that the mounted test volumes use to set up and take down their file systems. Setup
 * checks the FUSE device and looks programs up on disk, and its errors say whether the machine
 * cannot mount or something failed. Teardown has an order: the unmount comes first, then the wait
 * for the serving process, since that process is expected to end because its mount is gone.
 * Nothing is kept between calls.
 */
#include "mount_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kel/platform/child_process.hpp"

namespace kel::test_support {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
  std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Appended last, so a program found through PATH wins over the same name here.
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    // An empty entry, as in "/a::/b", has end equal to start and is skipped rather than searched
    // as the current folder.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<fs::path, FuseMountError> program(std::string_view name, std::string_view package) {
  auto found = find_program(name);
  if (!found) {
    return std::unexpected(failed(std::string(name) + " is not installed (Debian package " + std::string(package) +
                                  "; scripts/setup.sh installs it)"));
  }
  return *found;
}

int run(const fs::path& binary, std::vector<std::string> args, const fs::path& log) {
  // Appending lets the repeated tries of fusermount_unmount gather in one log.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  platform::ChildSpec spec;
  spec.program = binary;
  spec.args = std::move(args);
  spec.output = platform::ChildStream::to(out);
  spec.error = platform::ChildStream::to(out);
  auto child = platform::ChildProcess::start(spec);
  if (out >= 0) ::close(out);
  if (!child) return -1;
  auto exit = child->wait();
  // A child killed by a signal gives -1 too, so its signal number cannot pass for an exit code.
  return exit && !exit->signaled ? exit->value : -1;
}

bool mounted_at(const fs::path& mount_point) {
  struct stat here{};
  struct stat parent{};
  if (::stat(mount_point.c_str(), &here) != 0) return false;
  if (::stat(mount_point.parent_path().c_str(), &parent) != 0) return false;
  // A mounted file system has a device number of its own, so it differs from the parent folder's.
  return here.st_dev != parent.st_dev;
}

bool refused_here(std::string_view log) {
  for (std::string_view sign : {"Operation not permitted", "Permission denied", "fuse: device not found",
                                "No such device", "not allowed"}) {
    if (log.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<void, FuseMountError> check_fuse_device() {
  if (::access("/dev/fuse", F_OK) != 0) return std::unexpected(unavailable("there is no /dev/fuse"));
  // The node may exist and still refuse this user, which only opening it shows.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(unavailable(std::string("/dev/fuse cannot be opened: ") + std::strerror(errno)));
  ::close(fd);
  return {};
}

bool fusermount_unmount(const fs::path& mount_point, const fs::path& log) {
  constexpr auto kBusyFor = std::chrono::seconds(30);
  auto fusermount = find_program("fusermount");
  if (!fusermount) return false;
  // A descriptor that a test still holds keeps the volume busy for a moment.
  const auto deadline = std::chrono::steady_clock::now() + kBusyFor;
  while (std::chrono::steady_clock::now() < deadline) {
    if (run(*fusermount, {"-u", mount_point.string()}, log) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)run(*fusermount, {"-u", "-z", mount_point.string()}, log);
  return false;
}

bool end_server(platform::ChildProcess& server) {
  constexpr auto kEndsWithin = std::chrono::seconds(30);
  // 0 stands for the round without a signal; each round waits up to 30 seconds, so the whole may
  // take about 90.
  for (int sig : {0, SIGTERM, SIGKILL}) {
    if (sig != 0) server.signal(sig);
    const auto deadline = std::chrono::steady_clock::now() + kEndsWithin;
    while (server.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server.running()) return sig == 0;
  }
  return false;
}

}  // namespace kel::test_support
