// The power-cut volumes lose what was not flushed, keep what was, and come
// back mounted from what their disk kept.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kel/testing/power_cut_volume.hpp"

namespace fs = std::filesystem;
using kel::test_support::PowerCutFs;
using kel::test_support::PowerCutOptions;
using kel::test_support::read_file;
using kel::test_support::write_file;

namespace {

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u + static_cast<unsigned char>(seed);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x | 1);  // never a zero byte: zeros are what a lost block reads as
  }
  return out;
}

void fsync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
}

void syncfs_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::syncfs(fd), 0);
  ::close(fd);
}

void start_writeback(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE), 0);
  ::close(fd);
}

// What a file came back as, against what was written to it.
enum class Found { gone, whole, empty, zeros, other };

const char* name_of(Found found) {
  switch (found) {
    case Found::gone: return "gone";
    case Found::whole: return "whole";
    case Found::empty: return "empty";
    case Found::zeros: return "zeros of its length";
    case Found::other: return "other bytes";
  }
  return "";
}

Found found(const fs::path& path, const std::string& written) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Found::gone;
  std::string bytes = read_file(path);
  if (bytes == written) return Found::whole;
  if (bytes.empty()) return Found::empty;
  if (bytes.size() == written.size() && bytes.find_first_not_of('\0') == std::string::npos) return Found::zeros;
  return Found::other;
}

class PowerCut : public ::testing::TestWithParam<PowerCutFs> {};

TEST_P(PowerCut, WhatWasFlushedSurvivesAndWhatWasNotIsLost) {
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, GetParam());
  const std::string kept = pattern(300000, 'k');
  write_file(volume.root() / "kept", kept);
  fsync_path(volume.root() / "kept");
  fsync_path(volume.root());
  const auto before = volume.counts();
  EXPECT_GT(before.flushes, 0u) << "the file system's flushes reach the disk";

  // Written, its write-back started and renamed, as the engine stages an
  // object, and nothing flushed.
  const std::string lost = pattern(300000, 'l');
  write_file(volume.root() / "lost.part", lost);
  start_writeback(volume.root() / "lost.part");
  fs::rename(volume.root() / "lost.part", volume.root() / "lost");
  const auto at_cut = volume.counts();
  volume.cut_power();
  EXPECT_TRUE(volume.counts().cut);
  ASSERT_TRUE(volume.restore_power()) << "the file system mounts again";

  EXPECT_EQ(read_file(volume.root() / "kept"), kept);
  // Unless the kernel flushed on its own (its timers, under load) after the
  // write, the disk has nothing of the new file, under either name.
  if (at_cut.flushes == before.flushes) {
    EXPECT_EQ(found(volume.root() / "lost", lost), Found::gone);
    EXPECT_EQ(found(volume.root() / "lost.part", lost), Found::gone);
  } else {
    EXPECT_NE(found(volume.root() / "lost", lost), Found::other);
  }
}

// The same, but the folder is flushed after the rename (so the new name is
// on the disk) and the file is not: the name survives, and what it holds
// depends on the file system and on timing. XFS and btrfs keep a file of
// no bytes (XFS sets a file's size on the disk only once its data is
// written); ext4 keeps its length over zeros where the journal's commit
// overtook the data's write (unwritten extents, dioread_nolock). The bytes
// are whole only where the data happened to reach the disk before a flush
// (ext4's commit waiting for it, XFS's log force after its write ended): a
// folder's flush never promises them.
TEST_P(PowerCut, ARenamedFileWhoseFolderAloneWasFlushedKeepsItsNameButNotSurelyItsBytes) {
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, GetParam());
  // What each file system leaves of bytes that did not reach the disk.
  const Found unwritten = GetParam() == PowerCutFs::ext4 ? Found::zeros : Found::empty;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string data = pattern(1 << 20, static_cast<char>('a' + round));
    const fs::path part = volume.root() / ("object.part" + std::to_string(round));
    const fs::path object = volume.root() / ("object" + std::to_string(round));
    write_file(part, data);
    start_writeback(part);
    fs::rename(part, object);
    fsync_path(volume.root());
    volume.cut_power();
    ASSERT_TRUE(volume.restore_power());
    const Found what = found(object, data);
    EXPECT_NE(what, Found::gone) << "the folder's flush keeps the new name";
    EXPECT_TRUE(what == Found::whole || what == unwritten)
        << "came back " << name_of(what) << ", not whole nor " << name_of(unwritten) << " on "
        << kel::test_support::power_cut_fs_name(GetParam());
  }
}

TEST_P(PowerCut, SyncfsPutsEverythingBeforeItOnTheDisk) {
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, GetParam());
  std::map<fs::path, std::string> files;
  for (int i = 0; i < 20; ++i) {
    const std::string data = pattern(static_cast<std::size_t>(1000 + 37000 * i), static_cast<char>(i));
    const fs::path part = volume.root() / "dir" / (std::to_string(i) + ".part");
    const fs::path file = volume.root() / "dir" / std::to_string(i);
    write_file(part, data);
    if (i % 2 == 0) start_writeback(part);
    fs::rename(part, file);
    files[file] = data;
  }
  syncfs_path(volume.root());
  volume.cut_power();
  ASSERT_TRUE(volume.restore_power());
  for (const auto& [file, data] : files) EXPECT_EQ(found(file, data), Found::whole) << file;
}

// The switch works from a forked child that ends at once, and a volume can
// lose power again after it came back.
TEST_P(PowerCut, AForkedChildCutsThePowerTwice) {
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, GetParam());
  for (int cut = 0; cut < 2; ++cut) {
    SCOPED_TRACE(cut);
    const std::string durable = pattern(50000, static_cast<char>('d' + cut));
    const fs::path durable_file = volume.root() / ("durable" + std::to_string(cut));
    const auto power_switch = volume.power_switch();
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(durable_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      bool ok = fd >= 0 && ::write(fd, durable.data(), durable.size()) == static_cast<ssize_t>(durable.size()) &&
                ::fsync(fd) == 0;
      ok = ok && ::close(fd) == 0;
      int dir = ::open(volume.root().c_str(), O_RDONLY);
      ok = ok && dir >= 0 && ::fsync(dir) == 0;
      ok = ok && power_switch.cut();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(volume.counts().cut);
    // Written after the cut: never reaches the disk, whatever is flushed.
    write_file(volume.root() / "after-cut", "late");
    syncfs_path(volume.root());
    ASSERT_TRUE(volume.restore_power());
    EXPECT_EQ(read_file(durable_file), durable);
    EXPECT_FALSE(fs::exists(volume.root() / "after-cut"));
  }
}

// A disk that writes some of its cache on its own as the power goes: the
// file system still mounts, and what was flushed is still there.
TEST_P(PowerCut, ADiskThatKeepsPartOfItsCacheStillComesBack) {
  PowerCutOptions options;
  options.keep_percent = 50;
  options.seed = 7;
  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, GetParam(), options);
  const std::string kept = pattern(200000, 'K');
  write_file(volume.root() / "kept", kept);
  fsync_path(volume.root() / "kept");
  fsync_path(volume.root());
  for (int i = 0; i < 8; ++i) {
    write_file(volume.root() / ("loose" + std::to_string(i)), pattern(100000, static_cast<char>(i)));
    start_writeback(volume.root() / ("loose" + std::to_string(i)));
  }
  volume.cut_power();
  const auto counts = volume.counts();
  ASSERT_TRUE(volume.restore_power());
  EXPECT_EQ(read_file(volume.root() / "kept"), kept);
  if (counts.unflushed > 8) {
    EXPECT_GT(counts.kept, 0u);
    EXPECT_GT(counts.lost, 0u);
  }
}

// The process of the disk mounted at `disk_mount`, or 0.
pid_t disk_process(const fs::path& disk_mount) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    // IMAGE MOUNTPOINT ...: the mount point is the second argument.
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (args.size() > 2 && args[0].ends_with("kel_power_cut_disk") && args[2] == disk_mount.string())
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// A disk whose process was killed outright (a test run that timed out, a
// session stopped) stays mounted with nobody to answer, the file system on
// it too: another test's volume is still made (mkfs.btrfs looks at every
// mount's backing file and gave up on that one).
TEST(PowerCutLeftovers, AVolumeIsMadeBesideADiskWhoseProcessWasKilled) {
  int paths[2];
  int go[2];
  ASSERT_EQ(::pipe(paths), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(paths[0]);
    ::close(go[1]);
    auto made = kel::test_support::PowerCutVolume::make(PowerCutFs::ext4);
    std::string root = made ? made->root().string() : std::string();
    bool sent = ::write(paths[1], root.data(), root.size()) == static_cast<ssize_t>(root.size());
    ::close(paths[1]);
    char done = 0;
    (void)::read(go[0], &done, 1);
    // No destructor runs: nothing unmounts.
    ::_exit(made && sent ? 0 : 1);
  }
  ::close(paths[1]);
  ::close(go[0]);
  std::string left;
  char buffer[512];
  for (ssize_t got; (got = ::read(paths[0], buffer, sizeof buffer)) > 0;) left.append(buffer, static_cast<std::size_t>(got));
  ::close(paths[0]);
  const fs::path volume_root = left;
  const fs::path disk_mount = volume_root.parent_path() / "disk";
  const pid_t disk = left.empty() ? 0 : disk_process(disk_mount);
  if (disk > 0) ::kill(disk, SIGKILL);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (left.empty()) GTEST_SKIP() << "a power-cut volume cannot be made here";
  // Taken down lazily whatever the outcome; the loop device clears itself.
  struct Leftover {
    fs::path volume, disk;
    ~Leftover() {
      (void)::umount2(volume.c_str(), MNT_DETACH);
      (void)::umount2(disk.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(volume.parent_path(), ec);
    }
  } leftover{volume_root, disk_mount};
  ASSERT_GT(disk, 0) << "no disk process for " << disk_mount;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once the kill has landed, its mount answers ENOTCONN.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st{};
  while (!(::stat((disk_mount / "disk").c_str(), &st) != 0 && errno == ENOTCONN)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed disk still answers";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  KEL_POWER_CUT_VOLUME_OR_SKIP(volume, PowerCutFs::btrfs);
  write_file(volume.root() / "a", "made");
  EXPECT_EQ(read_file(volume.root() / "a"), "made");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         ::testing::Values(PowerCutFs::ext4, PowerCutFs::xfs, PowerCutFs::btrfs),
                         [](const auto& param_info) { return std::string(kel::test_support::power_cut_fs_name(param_info.param)); });

}  // namespace
