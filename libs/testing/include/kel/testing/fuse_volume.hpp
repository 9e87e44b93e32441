#pragma once
// A small file system of another kind, mounted through FUSE for one test: a
// FAT image served by fusefat (it folds letter case and keeps the case it was
// given) or an NTFS image served by ntfs-3g (the driver of Windows drives on
// Linux). Both keep a file that is unlinked while open as ".fuse_hidden…"
// until its last descriptor closes. The image and its folder are made
// afresh and removed again, after the volume is unmounted.
//
// Where FUSE is unavailable (no /dev/fuse, or mounting is not permitted, as
// in many containers) a test skips with the reason:
//
//   KEL_MOUNT_FUSE_OR_SKIP(volume, kel::test_support::FuseFs::fat);
//   write_file(volume.root() / "a.txt", "...");

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kel/platform/child_process.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel::test_support {

enum class FuseFs { fat, ntfs };

// fusefat numbers a file anew for each spelling of its name that is looked
// up (its "use_ino" numbers are no better: one file can show two), so on
// the FAT volume an inode number says nothing about which file it is.
// ntfs-3g reports each file's own number.
struct FuseMountOptions {
  // Size of the image file.
  std::uint64_t size_mib = 64;
};

struct FuseMountError {
  // true: FUSE cannot be used here at all, and the test skips.
  bool unavailable = false;
  std::string reason;
};

class FuseVolume {
 public:
  static std::expected<FuseVolume, FuseMountError> mount(FuseFs fs, const FuseMountOptions& options = {});

  FuseVolume(FuseVolume&&) noexcept;
  FuseVolume& operator=(FuseVolume&&) = delete;
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;
  // Unmounts (see unmount) and removes the image.
  ~FuseVolume();

  // The mounted volume's top folder.
  const std::filesystem::path& root() const { return mount_point_; }

  // Stops the file system's process: every call that needs its answer (an
  // open, a read) then waits, as on a stalled disk, until resume(). unmount
  // resumes it first.
  void stall();
  void resume();

  // Unmounts and waits until the file system's process has ended, so that
  // everything written is in the image. A mount still busy after a while is
  // detached lazily. Idempotent; false when the unmount had to be forced or
  // the process did not end by itself.
  bool unmount();

 private:
  FuseVolume() = default;

  std::unique_ptr<TempDir> dir_;
  std::filesystem::path mount_point_;
  std::optional<platform::ChildProcess> server_;
  bool mounted_ = false;
};

}  // namespace kel::test_support

// Declares `var` as a mounted FuseVolume, or skips the test where FUSE is
// unavailable; any other failure to mount fails the test.
#define KEL_MOUNT_FUSE_OR_SKIP(var, ...)                                              \
  auto var##_mounted = ::kel::test_support::FuseVolume::mount(__VA_ARGS__);           \
  if (!var##_mounted && var##_mounted.error().unavailable)                             \
    GTEST_SKIP() << "FUSE is unavailable here: " << var##_mounted.error().reason;     \
  ASSERT_TRUE(var##_mounted) << var##_mounted.error().reason;                          \
  ::kel::test_support::FuseVolume& var = *var##_mounted
