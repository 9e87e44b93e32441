#include "kel/testing/fuse_volume.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kel::test_support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file system process on a loaded machine can take a while to answer.
constexpr auto kMountTimeout = std::chrono::seconds(60);
constexpr auto kUnmountTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

FuseMountError unavailable(std::string reason) { return {true, std::move(reason)}; }
FuseMountError failed(std::string reason) { return {false, std::move(reason)}; }

// mkfs.vfat and mkntfs live in sbin, which a user's PATH may lack.
std::optional<fs::path> find_program(std::string_view name) {
  std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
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

// Runs a program to its end; its output goes to `log`. The exit code, or -1.
int run(const fs::path& binary, std::vector<std::string> args, const fs::path& log) {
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
  return exit && !exit->signaled ? exit->value : -1;
}

bool mounted_at(const fs::path& mount_point) {
  struct stat here{};
  struct stat parent{};
  if (::stat(mount_point.c_str(), &here) != 0) return false;
  if (::stat(mount_point.parent_path().c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

// What the kernel or fusermount says when this machine does not let us mount.
bool refused_here(std::string_view log) {
  for (std::string_view sign : {"Operation not permitted", "Permission denied", "fuse: device not found",
                                "No such device", "not allowed"}) {
    if (log.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

// Whether every thread of `pid` is stopped (state "T" in /proc).
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string stat = read_file(task.path() / "stat");
    // The state follows the command name, which is in parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    any = true;
  }
  return any;
}

std::expected<void, FuseMountError> check_device() {
  if (::access("/dev/fuse", F_OK) != 0) return std::unexpected(unavailable("there is no /dev/fuse"));
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(unavailable(std::string("/dev/fuse cannot be opened: ") + std::strerror(errno)));
  ::close(fd);
  return {};
}

}  // namespace

std::expected<FuseVolume, FuseMountError> FuseVolume::mount(FuseFs kind, const FuseMountOptions& options) {
  if (auto device = check_device(); !device) return std::unexpected(device.error());
  const bool fat = kind == FuseFs::fat;
  auto make_fs = fat ? program("mkfs.vfat", "dosfstools") : program("mkntfs", "ntfs-3g");
  if (!make_fs) return std::unexpected(make_fs.error());
  auto server_program = fat ? program("fusefat", "fusefat") : program("ntfs-3g", "ntfs-3g");
  if (!server_program) return std::unexpected(server_program.error());
  if (auto fusermount = program("fusermount", "fuse3"); !fusermount) return std::unexpected(fusermount.error());

  FuseVolume volume;
  volume.dir_ = std::make_unique<TempDir>();
  const fs::path image = volume.dir_->path() / (fat ? "fat.img" : "ntfs.img");
  const fs::path log = volume.dir_->path() / "fs.log";
  volume.mount_point_ = volume.dir_->path() / "volume";
  fs::create_directory(volume.mount_point_);
  {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(options.size_mib << 20)) != 0) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(failed("cannot make the image file " + image.string()));
    }
    ::close(fd);
  }
  std::vector<std::string> format_args = fat ? std::vector<std::string>{image.string()}
                                             : std::vector<std::string>{"-F", "-Q", "-q", image.string()};
  if (run(*make_fs, format_args, log) != 0) {
    return std::unexpected(failed("formatting the image failed: " + read_file(log)));
  }

  // In the foreground, so that the end of the process shows the end of the
  // volume; its chatter goes to the log.
  std::vector<std::string> args;
  if (fat) {
    args = {"-f", "-o", "rw+", image.string(), volume.mount_point_.string()};
  } else {
    args = {"-o", "no_detach", image.string(), volume.mount_point_.string()};
  }
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  platform::ChildSpec spec;
  spec.program = *server_program;
  spec.args = std::move(args);
  spec.output = platform::ChildStream::to(out);
  spec.error = platform::ChildStream::to(out);
  // A crashed test ends the file system process, which then unmounts.
  spec.end_with_parent = true;
  auto server = platform::ChildProcess::start(spec);
  if (out >= 0) ::close(out);
  if (!server) return std::unexpected(failed("cannot start " + server_program->string() + ": " + server.error().message()));
  volume.server_.emplace(std::move(*server));

  const auto deadline = Clock::now() + kMountTimeout;
  while (!mounted_at(volume.mount_point_)) {
    if (!volume.server_->running()) {
      std::string text = read_file(log);
      volume.server_.reset();
      if (refused_here(text)) return std::unexpected(unavailable(text));
      return std::unexpected(failed("the file system process ended before the volume was mounted: " + text));
    }
    if (Clock::now() > deadline) {
      volume.server_->signal(SIGTERM);
      return std::unexpected(failed("the volume was not mounted in time: " + read_file(log)));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  volume.mounted_ = true;
  return volume;
}

FuseVolume::FuseVolume(FuseVolume&& other) noexcept
    : dir_(std::move(other.dir_)),
      mount_point_(std::move(other.mount_point_)),
      server_(std::exchange(other.server_, std::nullopt)),
      mounted_(std::exchange(other.mounted_, false)) {}

FuseVolume::~FuseVolume() { unmount(); }

void FuseVolume::stall() {
  if (!server_) return;
  server_->signal(SIGSTOP);
  // The signal stops each thread of the process on its own way back from
  // the kernel: only once all of them are stopped can none answer.
  const auto deadline = Clock::now() + kMountTimeout;
  while (!all_threads_stopped(server_->pid()) && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
}

void FuseVolume::resume() {
  if (server_) server_->signal(SIGCONT);
}

bool FuseVolume::unmount() {
  if (!server_) return true;
  resume();
  bool clean = true;
  if (mounted_) {
    auto fusermount = find_program("fusermount");
    const fs::path log = dir_->path() / "unmount.log";
    // A descriptor that a test still holds keeps the volume busy for a moment.
    const auto deadline = Clock::now() + kUnmountTimeout;
    bool done = false;
    while (fusermount && !done && Clock::now() < deadline) {
      done = run(*fusermount, {"-u", mount_point_.string()}, log) == 0;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) {
      clean = false;
      if (fusermount) (void)run(*fusermount, {"-u", "-z", mount_point_.string()}, log);
    }
    mounted_ = false;
  }
  // A process that does not end by itself is asked to, then made to: one
  // caught in a loop of its own (fusefat's, over a damaged table) ignores
  // the asking.
  for (int sig : {0, SIGTERM, SIGKILL}) {
    if (sig != 0) {
      clean = false;
      server_->signal(sig);
    }
    const auto deadline = Clock::now() + kUnmountTimeout;
    while (server_->running() && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
    if (!server_->running()) break;
  }
  server_.reset();
  return clean;
}

}  // namespace kel::test_support
