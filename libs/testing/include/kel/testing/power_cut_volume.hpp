#pragma once
// A folder on a freshly made ext4, XFS or btrfs file system whose disk loses
// power when the test says so: every write since the disk's last flush is
// lost, as a power cut loses a disk's volatile write cache, and the same file
// system then comes back mounted afresh from what the disk kept (its journal
// replayed, as at the next boot).
//
// The disk is a loop device over a file served by a small FUSE program of
// ours (kel_power_cut_disk), which holds every write in memory until the
// loop device flushes the file: the file systems' cache flushes and
// forced-unit-access writes reach it that way, and nothing else makes a
// write durable. Each file system is made with its mkfs defaults (ext4 gets
// 4 KiB blocks, as on any disk of 512 MiB or more) and mounted with the
// kernel's default options. The images are sparse: what a volume costs is
// what is written to it.
//
//   KEL_POWER_CUT_VOLUME_OR_SKIP(volume, PowerCutFs::ext4);
//   write_file(volume.root() / "a", "...");
//   volume.cut_power();      // or, from a forked child: a PowerSwitch
//   ASSERT_TRUE(volume.restore_power());
//   read_file(volume.root() / "a");  // what the disk kept
//
// Where FUSE, loop devices, the file system's mkfs or its kernel driver is
// unavailable (many containers), a test skips with the reason. Volumes of
// tests that run at once share nothing: each has its own folder and finds a
// free loop device.

#include <sys/un.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kel/platform/child_process.hpp"
#include "kel/testing/fuse_volume.hpp"
#include "kel/testing/temp_dir.hpp"

namespace kel::test_support {

enum class PowerCutFs { ext4, xfs, btrfs };

const char* power_cut_fs_name(PowerCutFs fs);

struct PowerCutOptions {
  // Size of the (sparse) image; 0: the smallest that the file system's mkfs
  // makes with its defaults and 4 KiB blocks (ext4 512 MiB, XFS 320 MiB,
  // btrfs 128 MiB).
  std::uint64_t size_mib = 0;
  // Share of the unflushed blocks, in percent, that the disk still writes
  // when the power goes (chosen at random from `seed`, anew at each cut):
  // 0, the default, loses them all.
  unsigned keep_percent = 0;
  std::uint64_t seed = 0;
};

// What the disk process has seen since the volume was mounted last.
struct DiskCounts {
  std::uint64_t writes = 0;     // write requests
  std::uint64_t flushes = 0;    // flushes of the disk's file
  std::uint64_t unflushed = 0;  // 4 KiB blocks written since the last flush (at the cut, once cut)
  std::uint64_t lost = 0;       // of those, lost at the cut
  std::uint64_t kept = 0;       // of those, written at the cut after all
  bool cut = false;             // the power is cut
};

// Cuts the power from any process that has one: a forked child (say, one
// that runs the engine and is stopped by a test hook) calls cut() and then
// _exit. Only async-signal-safe calls; it returns once the disk has taken
// the cut, so nothing written later reaches it.
class PowerSwitch {
 public:
  // false when the disk could not be told (its process is gone).
  bool cut() const noexcept;

 private:
  friend class PowerCutVolume;
  sockaddr_un address_{};
};

class PowerCutVolume {
 public:
  static std::expected<PowerCutVolume, FuseMountError> make(PowerCutFs fs, const PowerCutOptions& options = {});

  PowerCutVolume(PowerCutVolume&&) noexcept;
  PowerCutVolume& operator=(PowerCutVolume&&) = delete;
  PowerCutVolume(const PowerCutVolume&) = delete;
  PowerCutVolume& operator=(const PowerCutVolume&) = delete;
  // Unmounts (cleanly, unless the power is cut) and removes everything.
  ~PowerCutVolume();

  // The mounted file system's top folder.
  const std::filesystem::path& root() const { return mount_point_; }
  PowerCutFs fs() const { return fs_; }

  // Valid until the next restore_power (which starts a disk of its own).
  PowerSwitch power_switch() const { return switch_; }
  // Cuts the power from this process; fails the test when the disk could
  // not be told.
  void cut_power();

  // The power comes back: the file system that ran on the cut disk is
  // unmounted (lazily where something still holds it), its disk ends, and
  // the image is mounted afresh through a new disk, which a test may cut
  // again. Cuts the power first if it is still on. An error when the file
  // system does not mount again.
  std::expected<void, FuseMountError> restore_power();

  DiskCounts counts() const;

 private:
  PowerCutVolume() = default;

  std::expected<void, FuseMountError> start_disk();
  std::expected<void, FuseMountError> attach_and_mount();
  // Unmounts the file system, detaches the loop device and ends the disk.
  void stop();

  PowerCutFs fs_ = PowerCutFs::ext4;
  PowerCutOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path image_;
  std::filesystem::path disk_mount_;
  std::filesystem::path mount_point_;
  std::optional<platform::ChildProcess> disk_;
  PowerSwitch switch_;
  int generation_ = 0;  // disks started so far
  int loop_fd_ = -1;
  bool mounted_ = false;
};

}  // namespace kel::test_support

// Declares `var` as a mounted PowerCutVolume, or skips the test where one
// cannot be made here; any other failure fails the test.
#define KEL_POWER_CUT_VOLUME_OR_SKIP(var, ...)                                                         \
  auto var##_made = ::kel::test_support::PowerCutVolume::make(__VA_ARGS__);                            \
  if (!var##_made && var##_made.error().unavailable)                                                   \
    GTEST_SKIP() << "a power-cut volume cannot be made here: " << var##_made.error().reason;           \
  ASSERT_TRUE(var##_made) << var##_made.error().reason;                                                 \
  ::kel::test_support::PowerCutVolume& var = *var##_made
