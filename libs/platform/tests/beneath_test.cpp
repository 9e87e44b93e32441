/*
 * Checks file operations that take an open folder and a relative path and must not reach outside
 * that folder. The fixture puts "root", the folder under test, beside "outside", whose secret.txt
 * must keep its contents whatever a test tries through links or "..". Each fixture test runs once
 * per openat2 simulation, so the system call and the walk that replaces it are held to the same
 * results. Two small suites at the end cover free disk space and syncing.
 */
#include "kel/platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kel/platform/child_process.hpp"
#include "kel/platform/disk_space.hpp"
#include "kel/platform/durable.hpp"
#include "kel/testing/fifo.hpp"
#include "kel/testing/temp_dir.hpp"
#include "kel/testing/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace kel::platform;

namespace {

using kel::test_support::read_file;
using kel::test_support::write_file;

// Runs every case with openat2 and with the walk used where openat2 is
// missing (older kernels) or refused (sandboxes answer EPERM).
class BeneathTest : public ::testing::TestWithParam<Openat2Simulation> {
 protected:
  void SetUp() override {
    // Chosen before open_dir, so the folder itself is opened under the simulation too.
    simulate_openat2_for_testing(GetParam());
    char tmpl[] = "/tmp/kel-beneath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The two folders are siblings, so "../outside/secret.txt" names a real file from root: a
    // refusal then comes from the boundary and not from a missing file.
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    write_file(outside_ / "secret.txt", "keep me");
    auto fd = open_dir(root_);
    ASSERT_TRUE(fd.has_value());
    dirfd_ = *fd;
  }
  void TearDown() override {
    ::close(dirfd_);
    fs::remove_all(base_);
    // The simulation outlives the fixture object, so it is put back for the tests that follow.
    simulate_openat2_for_testing(Openat2Simulation::real);
  }
  fs::path base_, root_, outside_;
  int dirfd_ = -1;
};

TEST_P(BeneathTest, OpensAndCreatesInsideTheFolder) {
  ASSERT_TRUE(make_dirs_beneath(dirfd_, "a/b/c").has_value());
  auto fd = open_beneath(dirfd_, "a/b/c/new.txt", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_EQ(::write(*fd, "hi", 2), 2);
  ::close(*fd);
  EXPECT_EQ(read_file(root_ / "a/b/c/new.txt"), "hi");
  auto st = stat_beneath(dirfd_, "a/b/c/new.txt");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_size, 2);
  ASSERT_TRUE(rename_beneath(dirfd_, "a/b/c/new.txt", "a/moved.txt").has_value());
  EXPECT_EQ(read_file(root_ / "a/moved.txt"), "hi");
  ASSERT_TRUE(sync_parent_beneath(dirfd_, "a/moved.txt").has_value());
  ASSERT_TRUE(unlink_beneath(dirfd_, "a/moved.txt").has_value());
  EXPECT_FALSE(fs::exists(root_ / "a/moved.txt"));
  // Takes away only the empty c; a/b is still there, which gives the recursive removal below a
  // nested folder to work on.
  ASSERT_TRUE(rmdir_beneath(dirfd_, "a/b/c").has_value());
  ASSERT_TRUE(remove_all_beneath(dirfd_, "a").has_value());
  EXPECT_FALSE(fs::exists(root_ / "a"));
  // Removing what does not exist counts as done, even when its parent is missing as well.
  EXPECT_TRUE(remove_all_beneath(dirfd_, "never/there").has_value());
}

TEST_P(BeneathTest, NeverFollowsALinkOrLeavesTheFolder) {
  fs::create_directory_symlink(outside_, root_ / "linkdir");
  fs::create_symlink(outside_ / "secret.txt", root_ / "linkfile");
  struct Case {
    const char* rel;
    int flags;
  };
  // The flags matter as much as the paths: O_TRUNC would empty secret.txt and O_CREAT would leave
  // new.txt in the outside folder, both at the open itself. The checks after the loop look for
  // such traces, since a refusal alone would not show that nothing was touched.
  const Case cases[] = {
      {"linkdir/secret.txt", O_RDONLY},
      {"linkdir/secret.txt", O_WRONLY | O_TRUNC},
      {"linkdir/new.txt", O_WRONLY | O_CREAT},
      {"linkfile", O_WRONLY | O_TRUNC},
      {"linkfile", O_RDONLY},
      {"../outside/secret.txt", O_RDONLY},
  };
  for (const auto& c : cases) {
    auto fd = open_beneath(dirfd_, c.rel, c.flags);
    EXPECT_FALSE(fd.has_value()) << c.rel;
    if (fd) ::close(*fd);
  }
  EXPECT_FALSE(make_dirs_beneath(dirfd_, "linkdir/sub").has_value());
  // The source is a name inside the folder; it is the destination that passes through a link.
  EXPECT_FALSE(rename_beneath(dirfd_, "linkfile", "linkdir/stolen").has_value());
  EXPECT_FALSE(stat_beneath(dirfd_, "linkdir/secret.txt").has_value());
  // A link in the last place is described as a link, as lstat does, and is not followed.
  auto st = stat_beneath(dirfd_, "linkfile");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "sub"));
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "keep me");
}

// Both links lead to the outside folder, so a removal that followed either would delete or empty
// it. The links go with the tree and secret.txt stays.
TEST_P(BeneathTest, RemovingATreeRemovesLinksNotWhatTheyPointAt) {
  write_file(root_ / "tree/file.txt", "x");
  fs::create_directory_symlink(outside_, root_ / "tree/linkdir");
  fs::create_symlink(outside_ / "secret.txt", root_ / "tree/linkfile");
  ASSERT_TRUE(remove_all_beneath(dirfd_, "tree").has_value());
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "keep me");
}

// Each name must end up as a new file. Writing through the symlink, or truncating the hard link in
// place, would change secret.txt, because a hard link shares its contents; so the old name has to
// go before the new file is made. The last name, fresh.tmp, covers the case where nothing is in
// the way.
TEST_P(BeneathTest, ExclusiveCreateReplacesWhateverHoldsTheName) {
  fs::create_symlink(outside_ / "secret.txt", root_ / "via-link.tmp");
  fs::create_hard_link(outside_ / "secret.txt", root_ / "via-hardlink.tmp");
  write_file(root_ / "old.tmp", "old contents");
  for (const char* name : {"via-link.tmp", "via-hardlink.tmp", "old.tmp", "fresh.tmp"}) {
    auto fd = create_exclusive(dirfd_, name);
    ASSERT_TRUE(fd.has_value()) << name << ": " << fd.error().message();
    ASSERT_EQ(::write(*fd, "new", 3), 3);
    ::close(*fd);
    EXPECT_EQ(read_file(root_ / name), "new") << name;
    EXPECT_FALSE(fs::is_symlink(root_ / name));
  }
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "keep me");
}

// A game's program is opened as openat2 opens it, with or without openat2:
// links are taken while they stay beneath the folder, nothing at the path
// can hold the open up, and only a regular file is a program.
TEST_P(BeneathTest, AProgramOpensAlikeWithAndWithoutOpenat2) {
  write_file(root_ / "bin" / "game", "#!/bin/sh\n");
  fs::permissions(root_ / "bin" / "game", fs::perms::owner_all);
  fs::create_symlink("bin/game", root_ / "link-inside");
  fs::create_symlink("../bin/game", root_ / "bin" / "link-up-and-back");
  fs::create_directory_symlink("bin", root_ / "folder-link");
  fs::create_symlink("link-inside", root_ / "link-to-link");
  fs::create_symlink("./bin//game", root_ / "link-with-dots");
  fs::create_symlink(outside_ / "secret.txt", root_ / "link-out");
  fs::create_symlink(root_ / "bin" / "game", root_ / "absolute-link-inside");
  fs::create_symlink("../outside/secret.txt", root_ / "link-climbing-out");
  fs::create_symlink("bin/../../outside/secret.txt", root_ / "link-climbing-out-deeper");
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  fs::create_symlink("bin/nothing", root_ / "dangling");
  // 40 links in a row are taken, as the kernel takes them; 41 are not.
  fs::create_symlink("bin/game", root_ / "chain-0");
  // chain-39 passes through the 40 links chain-39 to chain-0 before it reaches bin/game; chain-40
  // passes through 41.
  for (int i = 1; i <= 40; ++i) fs::create_symlink("chain-" + std::to_string(i - 1), root_ / ("chain-" + std::to_string(i)));
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0755), 0);
  fs::create_symlink("fifo", root_ / "link-to-fifo");
  // Device and inode together identify the file, so the loop can tell that an open reached this
  // very program by whichever path.
  struct stat game{};
  ASSERT_EQ(::stat((root_ / "bin" / "game").c_str(), &game), 0);

  struct Case {
    const char* rel;
    int expected;  // 0: bin/game opens
  };
  // Leaving the folder gives EXDEV, and an absolute link counts as leaving even when its target
  // lies inside. link-climbing-out-deeper enters bin, returns to root and only then steps above
  // it, so the depth must be followed through the whole link. A trailing slash asks for a folder,
  // hence ENOTDIR for link-inside/, which leads to a file.
  const Case cases[] = {
      {"bin/game", 0},
      {"link-inside", 0},
      {"bin/link-up-and-back", 0},
      {"folder-link/game", 0},
      {"link-to-link", 0},
      {"link-with-dots", 0},
      {"bin/../bin/game", 0},
      {"chain-39", 0},
      {"chain-40", ELOOP},
      {"link-out", EXDEV},
      {"absolute-link-inside", EXDEV},
      {"link-climbing-out", EXDEV},
      {"link-climbing-out-deeper", EXDEV},
      {"../outside/secret.txt", EXDEV},
      {"loop-a", ELOOP},
      {"dangling", ENOENT},
      {"missing", ENOENT},
      {"bin/game/more", ENOTDIR},
      {"link-inside/", ENOTDIR},
      {"bin", EISDIR},
      {"folder-link", EISDIR},
      {"fifo", EACCES},
      {"link-to-fifo", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Starts as an error with value 0, which matches no row: if the open never assigned a result,
    // the row would fail.
    std::expected<int, std::error_code> opened = std::unexpected(std::error_code());
    // A FIFO that held the open up would hang the test: it is given a writer then.
    ASSERT_TRUE(kel::test_support::finishes_despite_fifo(root_ / "fifo", [&] { opened = open_program_beneath(dirfd_, c.rel); },
                                                         std::chrono::seconds(10)))
        << "the open waited on the FIFO";
    if (c.expected != 0) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().value(), c.expected) << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    struct stat st{};
    EXPECT_EQ(::fstat(*opened, &st), 0);
    EXPECT_EQ(st.st_ino, game.st_ino);
    EXPECT_EQ(st.st_dev, game.st_dev);
    EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_PATH, O_PATH) << "never opened for reading";
    // Close-on-exec keeps the descriptor from passing to programs started later.
    EXPECT_EQ(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(*opened);
  }
}

// A program that its user may run but not read (mode 0711) opens, and runs.
TEST_P(BeneathTest, AProgramThatMayBeRunButNotReadOpensAndRuns) {
  // The owner of a 0711 file can still read it, so the open and the start are tried as another
  // user. A copy of /bin/true serves because it ends with code 0 and needs no input.
  fs::create_directories(root_ / "bin");
  fs::copy_file("/bin/true", root_ / "bin" / "run-only");
  ASSERT_EQ(::chmod((root_ / "bin" / "run-only").c_str(), 0711), 0);
  // mkdtemp makes its folder with mode 0700, which would stop the other user before the program is
  // reached.
  for (const auto& folder : {base_, root_, root_ / "bin"}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // The outcome comes back as a word or an error text, so the comparison at the end shows which
  // step failed.
  const std::string seen = kel::test_support::as_unprivileged_user([&]() -> std::string {
    // If the file can be read after all, the case would prove nothing, so it is reported as a
    // failure.
    if (::access((root_ / "bin" / "run-only").c_str(), R_OK) == 0) return "readable";
    auto opened = open_program_beneath(dirfd_, "bin/run-only");
    if (!opened) return "open: " + opened.error().message();
    ChildSpec spec;
    // The program is given both as an open file and by its path beneath the open working folder.
    spec.program = root_ / "bin" / "run-only";
    spec.program_fd = *opened;
    spec.working_dir_fd = dirfd_;
    spec.program_in_working_dir = "bin/run-only";
    auto child = ChildProcess::start(spec);
    ::close(*opened);
    if (!child) return "start: " + child.error().message();
    auto exit = child->wait();
    return exit == ChildExit{false, 0} ? "ran" : "exit";
  });
  EXPECT_EQ(seen, "ran");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest,
                         ::testing::Values(Openat2Simulation::real, Openat2Simulation::missing,
                                           Openat2Simulation::refused),
                         [](const ::testing::TestParamInfo<Openat2Simulation>& p) {
                           // These become the ends of the test names, where GoogleTest allows only
                           // letters, digits and underscores.
                           switch (p.param) {
                             case Openat2Simulation::real: return "openat2";
                             case Openat2Simulation::missing: return "walk_without_openat2";
                             case Openat2Simulation::refused: return "walk_when_openat2_is_refused";
                           }
                           return "unknown";
                         });

TEST(DiskSpace, ReportsSpaceOrTheError) {
  auto free = free_disk_space("/tmp");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  auto missing = free_disk_space("/no/such/folder/anywhere");
  ASSERT_FALSE(missing.has_value());
  // The system's own error comes through, so a caller can tell a missing folder from a full disk.
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(Durable, SyncsFilesAndFolders) {
  EXPECT_TRUE(sync_dir("/tmp").has_value());
  EXPECT_FALSE(sync_dir("/no/such/folder").has_value());
  // No open file has the number -1, so the sync has to fail, and the failure has to be reported.
  EXPECT_FALSE(sync_fd(-1).has_value());
}

}  // namespace
