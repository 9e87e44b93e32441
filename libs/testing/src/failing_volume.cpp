/*
 * Runs the failing file system as a child process and switches it between passing and failing over
 * two pipes. mount checks that this machine has what is needed, makes a temporary folder and
 * starts the child with its input and output on the pipes. fail and pass go through send, which
 * waits for the acknowledgement, so the switch is in effect once they return true. unmount, which
 * the destructor also calls, makes the volume answer again before it takes it down.
 */
#include "kel/testing/failing_volume.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "mount_tools.hpp"

namespace kel::test_support {
namespace {

namespace fs = std::filesystem;

constexpr int kAnswerTimeoutMs = 30000;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<FailingVolume, FuseMountError> FailingVolume::mount() {
  const std::string_view binary = KEL_FAILING_FS_BIN;
  if (auto device = check_fuse_device(); !device) return std::unexpected(device.error());
  if (auto fusermount = program("fusermount", "fuse3"); !fusermount) return std::unexpected(fusermount.error());

  FailingVolume volume;
  volume.dir_ = std::make_unique<TempDir>();
  const fs::path backing = volume.dir_->path() / "backing";
  const fs::path log = volume.dir_->path() / "fs.log";
  volume.mount_point_ = volume.dir_->path() / "volume";
  fs::create_directory(backing);
  fs::create_directory(volume.mount_point_);

  int control[2];
  int answers[2];
  if (::pipe2(control, O_CLOEXEC) != 0) return std::unexpected(failed(std::strerror(errno)));
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return std::unexpected(failed(std::strerror(errno)));
  }
  volume.control_ = control[1];
  volume.answers_ = answers[0];
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  platform::ChildSpec spec;
  spec.program = std::string(binary);
  spec.args = {backing.string(), volume.mount_point_.string()};
  spec.input = platform::ChildStream::to(control[0]);
  spec.output = platform::ChildStream::to(answers[1]);
  spec.error = platform::ChildStream::to(out);
  // A crashed test ends the file system process, which then unmounts.
  spec.end_with_parent = true;
  // Once the child is started, the parent closes its copies of the child's pipe ends. With
  // answers[1] still open here, a dead child would show in send as a 30 second timeout instead of
  // an end of file.
  auto server = start_mounted(spec, volume.mount_point_, log);
  ::close(control[0]);
  ::close(answers[1]);
  if (out >= 0) ::close(out);
  if (!server) return std::unexpected(server.error());
  volume.server_.emplace(std::move(*server));
  volume.mounted_ = true;
  return volume;
}

// A moved-from optional still holds a value, so server_ is exchanged for nullopt. That makes
// unmount, and with it the destructor, do nothing on the volume moved from.
FailingVolume::FailingVolume(FailingVolume&& other) noexcept
    : dir_(std::move(other.dir_)),
      mount_point_(std::move(other.mount_point_)),
      server_(std::exchange(other.server_, std::nullopt)),
      control_(std::exchange(other.control_, -1)),
      answers_(std::exchange(other.answers_, -1)),
      mounted_(std::exchange(other.mounted_, false)) {}

FailingVolume::~FailingVolume() { unmount(); }

bool FailingVolume::send(const char* line) {
  if (control_ < 0) return false;
  const std::string text = std::string(line) + "\n";
  if (::write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  // "ok\n" once the switch holds.
  std::string answer;
  while (answer.size() < 3) {
    pollfd wait{answers_, POLLIN, 0};
    if (::poll(&wait, 1, kAnswerTimeoutMs) != 1) return false;
    char buffer[3];
    // Asks only for what is missing from this acknowledgement: after a lone "o" it reads at most
    // two bytes.
    const ssize_t n = ::read(answers_, buffer, 3 - answer.size());
    if (n <= 0) return false;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer == "ok\n";
}

bool FailingVolume::fail() { return send("fail"); }
bool FailingVolume::pass() { return send("pass"); }

bool FailingVolume::unmount() {
  if (!server_) return true;
  // A failing volume cannot be let go of cleanly: it answers again first.
  (void)pass();
  bool clean = !mounted_ || fusermount_unmount(mount_point_, dir_->path() / "unmount.log");
  mounted_ = false;
  close_fd(control_);
  // end_server stands first so that it runs even when the unmount was not clean.
  clean = end_server(*server_) && clean;
  server_.reset();
  close_fd(answers_);
  return clean;
}

}  // namespace kel::test_support
