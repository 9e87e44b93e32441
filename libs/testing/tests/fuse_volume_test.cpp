// The FUSE volumes behave as the tests that use them expect.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kel/testing/fuse_volume.hpp"

namespace fs = std::filesystem;
using kel::test_support::FuseFs;
using kel::test_support::read_file;
using kel::test_support::write_file;

namespace {

// Sorted because directory_iterator promises no order, which lets the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives 0 when the path cannot be looked up; lstat reports a symbolic link itself, not its target.
ino_t inode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(FuseVolume, FatFoldsCaseAndKeepsTheCaseItWasGiven) {
  KEL_MOUNT_FUSE_OR_SKIP(volume, FuseFs::fat);
  write_file(volume.root() / "Mods/plugin.so", "plugin");
  EXPECT_EQ(read_file(volume.root() / "mods/PLUGIN.SO"), "plugin");
  // A single entry, in the first spelling: reading through "mods" made no second folder.
  EXPECT_EQ(names_in(volume.root()), std::vector<std::string>{"Mods"});
  // One file, numbered apart for each spelling looked up.
  EXPECT_NE(inode_of(volume.root() / "Mods/plugin.so"), inode_of(volume.root() / "mods/plugin.so"));
  EXPECT_TRUE(volume.unmount());
}

TEST(FuseVolume, NtfsKeepsLetterCase) {
  KEL_MOUNT_FUSE_OR_SKIP(volume, FuseFs::ntfs);
  write_file(volume.root() / "Mods/plugin.so", "plugin");
  // Checked before the second write, which creates a separate "mods" beside "Mods".
  EXPECT_FALSE(fs::exists(volume.root() / "mods/plugin.so"));
  write_file(volume.root() / "mods/plugin.so", "other");
  EXPECT_EQ(names_in(volume.root()), (std::vector<std::string>{"Mods", "mods"}));
}

TEST(FuseVolume, AFileUnlinkedWhileOpenStaysHiddenUntilClosed) {
  for (FuseFs kind : {FuseFs::fat, FuseFs::ntfs}) {
    SCOPED_TRACE(kind == FuseFs::fat ? "fat" : "ntfs");
    KEL_MOUNT_FUSE_OR_SKIP(volume, kind);
    fs::create_directory(volume.root() / "dir");
    write_file(volume.root() / "dir/lock", "");
    int fd = ::open((volume.root() / "dir/lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // libfuse's high-level layer renames a file that is still open to a .fuse_hidden name instead
    // of deleting it, so the folder should still list one entry.
    ASSERT_EQ(::unlink((volume.root() / "dir/lock").c_str()), 0);
    auto left = names_in(volume.root() / "dir");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".fuse_hidden")) << left[0];
    std::error_code ec;
    // The error_code overload reports the refused removal through ec instead of throwing, so the
    // test can go on to the close.
    EXPECT_FALSE(fs::remove(volume.root() / "dir", ec));
    EXPECT_TRUE(ec) << "a folder holding the hidden file cannot go";
    ::close(fd);
    EXPECT_TRUE(names_in(volume.root() / "dir").empty());
    // The same removal that failed above now works, so only the hidden entry was holding the
    // folder.
    EXPECT_TRUE(fs::remove(volume.root() / "dir"));
  }
}
