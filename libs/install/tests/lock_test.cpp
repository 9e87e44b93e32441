#include "kel/install/lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine_fixture.hpp"
#include "kel/base/io_error.hpp"

namespace kel::install {
namespace {

using testing::TempDir;

TEST(InstallLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  TempDir game;
  auto first = lock_install_dir(game.path());
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(game.path() / ".kel")) << "the lock is on the folder itself";
  auto second = lock_install_dir(game.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), make_error_code(LockErrc::busy));
  EXPECT_EQ(io_error_text(second.error()), "another launcher is working in this install folder");
  *first = InstallLock();
  EXPECT_TRUE(lock_install_dir(game.path()));
}

TEST(InstallLock, HeldAcrossProcesses) {
  TempDir game;
  auto held = lock_install_dir(game.path());
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  if (child == 0) {
    auto r = lock_install_dir(game.path());
    ::_exit(!r && r.error() == make_error_code(LockErrc::busy) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Who holds the folder decides what a newcomer gets: games share it with
// each other, a task shares it with nobody.
TEST(InstallLock, GamesShareTheFolderAndTasksWaitForEveryHolder) {
  TempDir game;
  const auto& root = game.path();
  {
    auto first = lock_install_dir_to_play(root);
    auto second = lock_install_dir_to_play(root);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second) << "a second copy of the game may run";
    auto task = lock_install_dir(root);
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error(), make_error_code(LockErrc::game_running));
    *first = InstallLock();
    auto still = lock_install_dir(root);
    ASSERT_FALSE(still) << "one copy still runs";
    EXPECT_EQ(still.error(), make_error_code(LockErrc::game_running));
  }
  auto task = lock_install_dir(root);
  ASSERT_TRUE(task);
  auto play = lock_install_dir_to_play(root);
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error(), make_error_code(LockErrc::busy));
  *task = InstallLock();
  EXPECT_TRUE(lock_install_dir_to_play(root));

  auto missing = lock_install_dir_to_play(root / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// A folder that another launcher removed, and perhaps made anew, while this
// one was opening it: the lock would guard a folder nobody works in.
TEST(InstallLock, AFolderReplacedWhileItIsLockedIsBusy) {
  TempDir place;
  static std::filesystem::path root;
  root = place.path() / "game";
  std::filesystem::create_directories(root);
  set_lock_hook_for_testing([](const std::filesystem::path&) {
    std::filesystem::remove(root);
    std::filesystem::create_directories(root);
  });
  auto task = lock_install_dir(root);
  auto play = lock_install_dir_to_play(root);
  set_lock_hook_for_testing(nullptr);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error(), make_error_code(LockErrc::busy));
  ASSERT_FALSE(play);
  EXPECT_EQ(play.error(), make_error_code(LockErrc::busy));
  EXPECT_TRUE(lock_install_dir(root)) << "the folder that stands there now";
}

}  // namespace
}  // namespace kel::install
