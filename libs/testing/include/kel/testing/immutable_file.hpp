#pragma once
// A file that nobody may replace, rename or delete while the object lives,
// root included (chattr +i): the failure a commit or an uninstall meets in
// the middle of its work on a file that another program holds or that the
// system protects. Needs root and a file system with the flag (ext4, XFS,
// btrfs); where either is missing, made() is false and a test skips.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace kel::test_support {

class ImmutableFile {
 public:
  explicit ImmutableFile(std::filesystem::path path) : path_(std::move(path)) { made_ = set(true); }
  ~ImmutableFile() { release(); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool made() const { return made_; }
  // Takes the flag away before the object goes: the next run may change it.
  void release() {
    if (made_) made_ = !set(false);
  }

 private:
  bool set(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::filesystem::path path_;
  bool made_ = false;
};

}  // namespace kel::test_support
