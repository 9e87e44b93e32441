#pragma once
// A volume that fails on request: a folder of the test's own served through
// FUSE by kel-failing-fs, which passes every call through until fail() and
// from then on answers every call (a lookup, a listing, a read, a stat of an
// open file) with EIO, as a dying disk or a shut-down XFS does. The kernel
// caches nothing of it, so every call reaches the file system.
//
// Where FUSE is unavailable a test skips with the reason:
//
//   KEL_MOUNT_FAILING_OR_SKIP(volume);
//   ... install into volume.root() / "game" ...
//   ASSERT_TRUE(volume.fail());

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

class FailingVolume {
 public:
  static std::expected<FailingVolume, FuseMountError> mount();

  FailingVolume(FailingVolume&&) noexcept;
  FailingVolume& operator=(FailingVolume&&) = delete;
  FailingVolume(const FailingVolume&) = delete;
  FailingVolume& operator=(const FailingVolume&) = delete;
  // Unmounts and removes the backing folder.
  ~FailingVolume();

  const std::filesystem::path& root() const { return mount_point_; }

  // Every call fails with EIO from the moment this returns true; pass()
  // lets them through again (so that the test can clean up).
  bool fail();
  bool pass();

  // Unmounts and waits for the file system's process to end. Idempotent.
  bool unmount();

 private:
  FailingVolume() = default;
  bool send(const char* line);

  std::unique_ptr<TempDir> dir_;
  std::filesystem::path mount_point_;
  std::optional<platform::ChildProcess> server_;
  int control_ = -1;  // its standard input
  int answers_ = -1;  // its standard output
  bool mounted_ = false;
};

}  // namespace kel::test_support

#define KEL_MOUNT_FAILING_OR_SKIP(var)                                              \
  auto var##_mounted = ::kel::test_support::FailingVolume::mount();                 \
  if (!var##_mounted && var##_mounted.error().unavailable)                          \
    GTEST_SKIP() << "FUSE is unavailable here: " << var##_mounted.error().reason;  \
  ASSERT_TRUE(var##_mounted) << var##_mounted.error().reason;                       \
  ::kel::test_support::FailingVolume& var = *var##_mounted
