#include "kel/testing/power_cut_volume.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "mount_tools.hpp"
#include "power_cut_protocol.hpp"

namespace kel::test_support {

namespace {

namespace fs = std::filesystem;
namespace protocol = power_cut;
using Clock = std::chrono::steady_clock;

constexpr auto kMountTimeout = std::chrono::seconds(60);
constexpr auto kBusyFor = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct FsTools {
  const char* mkfs;
  const char* package;
  std::uint64_t default_mib;
};

FsTools tools_for(PowerCutFs fs) {
  switch (fs) {
    // Below 512 MiB mke2fs makes 1 KiB blocks, which no disk of a user has.
    case PowerCutFs::ext4: return {"mkfs.ext4", "e2fsprogs", 512};
    // mkfs.xfs refuses anything smaller than 300 MB.
    case PowerCutFs::xfs: return {"mkfs.xfs", "xfsprogs", 320};
    case PowerCutFs::btrfs: return {"mkfs.btrfs", "btrfs-progs", 128};
  }
  return {"", "", 0};
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Connects to the disk's control socket and sends one request; the
// connected socket, or -1. Async-signal-safe.
int ask(const sockaddr_un& address, char request) noexcept {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::write(fd, &request, 1) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Attaches `backing` to a free loop device; the device's open descriptor.
// Another process may take the device found free before we attach: then
// another is looked for.
struct LoopDevice {
  int fd;
  std::string path;
};

std::expected<LoopDevice, FuseMountError> attach_loop(const fs::path& backing) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::unexpected(unavailable(errno_text("/dev/loop-control cannot be opened")));
  int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    ::close(control);
    return std::unexpected(failed(errno_text("the disk's file cannot be opened")));
  }
  std::string last_error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      last_error = errno_text("no free loop device");
      break;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      last_error = errno_text(device.c_str());
      if (errno == ENOENT) {  // the device node may come a moment later
        std::this_thread::sleep_for(kPollInterval);
        continue;
      }
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(file);
    // Detached by the kernel once its last user (the mount) is gone. Direct
    // I/O keeps several requests in flight at once, completing in any
    // order, as a disk's queue does; where the kernel refuses it, each
    // request waits for the one before.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
    bool attached = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    if (!attached && errno == EINVAL) {
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      attached = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
    }
    if (attached) {
      ::close(file);
      ::close(control);
      // Nothing of an earlier user of the device number may be served
      // from its cache.
      (void)::ioctl(loop, BLKFLSBUF, 0);
      return LoopDevice{loop, device};
    }
    last_error = errno_text("attaching a loop device");
    const int error = errno;
    ::close(loop);
    if (error != EBUSY) break;
  }
  ::close(file);
  ::close(control);
  const bool refused = last_error.find("not permitted") != std::string::npos ||
                       last_error.find("ermission") != std::string::npos;
  return std::unexpected(refused ? unavailable(last_error) : failed(last_error));
}

}  // namespace

const char* power_cut_fs_name(PowerCutFs fs) {
  switch (fs) {
    case PowerCutFs::ext4: return "ext4";
    case PowerCutFs::xfs: return "xfs";
    case PowerCutFs::btrfs: return "btrfs";
  }
  return "";
}

bool PowerSwitch::cut() const noexcept {
  int fd = ask(address_, protocol::kCut);
  if (fd < 0) return false;
  char answer = 0;
  ssize_t got;
  do {
    got = ::read(fd, &answer, 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == 1 && answer == protocol::kCutDone;
}

std::expected<PowerCutVolume, FuseMountError> PowerCutVolume::make(PowerCutFs kind, const PowerCutOptions& options) {
  if (auto device = check_fuse_device(); !device) return std::unexpected(device.error());
  if (::access("/dev/loop-control", F_OK) != 0) return std::unexpected(unavailable("there is no /dev/loop-control"));
  const FsTools tools = tools_for(kind);
  auto mkfs = find_program(tools.mkfs);
  if (!mkfs) {
    return std::unexpected(unavailable(std::string(tools.mkfs) + " is not installed (Debian package " + tools.package +
                                       "; scripts/setup.sh installs it)"));
  }
  if (auto fusermount = program("fusermount", "fuse3"); !fusermount) return std::unexpected(fusermount.error());

  PowerCutVolume volume;
  volume.fs_ = kind;
  volume.options_ = options;
  volume.dir_ = std::make_unique<TempDir>();
  volume.image_ = volume.dir_->path() / "disk.img";
  volume.disk_mount_ = volume.dir_->path() / "disk";
  volume.mount_point_ = volume.dir_->path() / "volume";
  fs::create_directory(volume.disk_mount_);
  fs::create_directory(volume.mount_point_);
  const std::uint64_t mib = options.size_mib != 0 ? options.size_mib : tools.default_mib;
  {
    int fd = ::open(volume.image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(failed("cannot make the image file " + volume.image_.string()));
    }
    ::close(fd);
  }
  // Made on the image file itself: the disk's flushes start with the
  // mount, and mkfs has nothing to discard.
  // Run apart from mounts that a killed test left without their server.
  const fs::path log = volume.dir_->path() / "mkfs.log";
  std::vector<std::string> args = {mkfs->string(), "-q"};
  if (kind != PowerCutFs::ext4) args.push_back("-f");
  args.push_back(volume.image_.string());
  if (run(KEL_MKFS_APART_PROGRAM, args, log) != 0) return std::unexpected(failed(std::string(tools.mkfs) + " failed: " + read_file(log)));

  if (auto started = volume.start_disk(); !started) return std::unexpected(started.error());
  if (auto mounted = volume.attach_and_mount(); !mounted) return std::unexpected(mounted.error());
  return volume;
}

PowerCutVolume::PowerCutVolume(PowerCutVolume&& other) noexcept
    : fs_(other.fs_),
      options_(other.options_),
      dir_(std::move(other.dir_)),
      image_(std::move(other.image_)),
      disk_mount_(std::move(other.disk_mount_)),
      mount_point_(std::move(other.mount_point_)),
      disk_(std::exchange(other.disk_, std::nullopt)),
      switch_(other.switch_),
      generation_(other.generation_),
      loop_fd_(std::exchange(other.loop_fd_, -1)),
      mounted_(std::exchange(other.mounted_, false)) {}

PowerCutVolume::~PowerCutVolume() { stop(); }

std::expected<void, FuseMountError> PowerCutVolume::start_disk() {
  ++generation_;
  // A socket of its own for each disk: an old one that is still ending
  // must not take the new one's requests.
  const fs::path socket = dir_->path() / ("control-" + std::to_string(generation_));
  if (socket.string().size() >= sizeof(switch_.address_.sun_path)) {
    return std::unexpected(failed("the control socket's path is too long: " + socket.string()));
  }
  switch_.address_ = {};
  switch_.address_.sun_family = AF_UNIX;
  std::strcpy(switch_.address_.sun_path, socket.c_str());

  const fs::path log = dir_->path() / ("disk-" + std::to_string(generation_) + ".log");
  std::vector<std::string> args = {image_.string(),
                                   disk_mount_.string(),
                                   socket.string(),
                                   std::to_string(options_.keep_percent),
                                   std::to_string(options_.seed + static_cast<std::uint64_t>(generation_))};
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  platform::ChildSpec spec;
  spec.program = KEL_POWER_CUT_DISK_PROGRAM;
  spec.args = std::move(args);
  spec.output = platform::ChildStream::to(out);
  spec.error = platform::ChildStream::to(out);
  // A crashed test ends the disk, which then unmounts.
  spec.end_with_parent = true;
  auto started = platform::ChildProcess::start(spec);
  if (out >= 0) ::close(out);
  if (!started) return std::unexpected(failed("cannot start the disk process: " + started.error().message()));
  disk_.emplace(std::move(*started));

  const auto deadline = Clock::now() + kMountTimeout;
  while (!mounted_at(disk_mount_) || !fs::exists(socket)) {
    if (!disk_->running()) {
      std::string text = read_file(log);
      disk_.reset();
      if (refused_here(text)) return std::unexpected(unavailable(text));
      return std::unexpected(failed("the disk process ended before it was mounted: " + text));
    }
    if (Clock::now() > deadline) return std::unexpected(failed("the disk was not mounted in time: " + read_file(log)));
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

std::expected<void, FuseMountError> PowerCutVolume::attach_and_mount() {
  auto loop = attach_loop(disk_mount_ / "disk");
  if (!loop) return std::unexpected(loop.error());
  loop_fd_ = loop->fd;
  const std::string& device = loop->path;
  if (::mount(device.c_str(), mount_point_.c_str(), power_cut_fs_name(fs_), 0, nullptr) != 0) {
    const int error = errno;
    std::string text = std::string("mounting ") + power_cut_fs_name(fs_) + " from " + device + ": " +
                       std::strerror(error);
    // No driver for the file system in this kernel, or no right to mount.
    if (error == ENODEV || error == EPERM || error == EACCES) return std::unexpected(unavailable(text));
    return std::unexpected(failed(text));
  }
  mounted_ = true;
  return {};
}

void PowerCutVolume::cut_power() { EXPECT_TRUE(switch_.cut()) << "the disk did not take the cut"; }

DiskCounts PowerCutVolume::counts() const {
  DiskCounts counts;
  int fd = ask(switch_.address_, protocol::kCounts);
  if (fd < 0) return counts;
  std::string text;
  char buffer[256];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    std::uint64_t value = 0;
    if (!(in >> value)) break;
    if (word == "writes") counts.writes = value;
    if (word == "flushes") counts.flushes = value;
    if (word == "unflushed") counts.unflushed = value;
    if (word == "lost") counts.lost = value;
    if (word == "kept") counts.kept = value;
    if (word == "cut") counts.cut = value != 0;
  }
  return counts;
}

void PowerCutVolume::stop() {
  if (mounted_) {
    // The test's own files may still be closing; after a while the file
    // system is detached lazily, and lives on until its last user goes.
    const auto deadline = Clock::now() + kBusyFor;
    bool done = false;
    while (!done && Clock::now() < deadline) {
      done = ::umount2(mount_point_.c_str(), 0) == 0 || errno == EINVAL;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done) (void)::umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  if (loop_fd_ >= 0) {
    (void)::ioctl(loop_fd_, LOOP_CLR_FD, 0);
    ::close(loop_fd_);
    loop_fd_ = -1;
  }
  if (disk_) {
    (void)fusermount_unmount(disk_mount_, dir_->path() / "unmount.log");
    (void)end_server(*disk_);
    disk_.reset();
  }
}

std::expected<void, FuseMountError> PowerCutVolume::restore_power() {
  if (disk_ && !switch_.cut()) return std::unexpected(failed("the disk did not take the cut"));
  stop();
  if (auto started = start_disk(); !started) return started;
  return attach_and_mount();
}

}  // namespace kel::test_support
