#include "kel/testing/fuse_volume.hpp"

#include "mount_tools.hpp"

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
constexpr auto kPollInterval = std::chrono::milliseconds(10);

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

}  // namespace

std::expected<FuseVolume, FuseMountError> FuseVolume::mount(FuseFs kind, const FuseMountOptions& options) {
  if (auto device = check_fuse_device(); !device) return std::unexpected(device.error());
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
    if (!fusermount_unmount(mount_point_, dir_->path() / "unmount.log")) clean = false;
    mounted_ = false;
  }
  if (!end_server(*server_)) clean = false;
  server_.reset();
  return clean;
}

}  // namespace kel::test_support
