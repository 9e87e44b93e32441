#include "kel/install/uninstall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "kel/install/lock.hpp"
#include "kel/install/state.hpp"
#include "kel/install/unfinished_work.hpp"
#include "kel/install/verify.hpp"
#include "kel/install/driver.hpp"
#include "commit.hpp"
#include "kel/testing/fuse_volume.hpp"
#include "kel/testing/immutable_file.hpp"
#include "kel/testing/unprivileged.hpp"
#include "kel_folder.hpp"
#include "uninstall_fixture.hpp"
#include "uninstall_steps.hpp"

namespace kel::install {
namespace {

using testing::expect_whole_unfinished_or_uninstalled;
using testing::game_context;
using testing::install_by_hand;
using testing::left_by_the_game;
using testing::read_file;
using testing::snapshot;
using testing::uninstall_in_child;
using testing::TempDir;
using testing::unfinished_work_text;
using testing::write_file;
using testing::Files;

constexpr std::int64_t kRelease = 7;

FileEntry entry(const std::string& path, const std::string& content) {
  return FileEntry{path, Sha256::of(content), content.size(), false};
}

InstallState state_of(const Files& files) {
  InstallState state{"game", kRelease, "1.0", Platform::linux_x64, files.begin()->first, {}, {}};
  for (const auto& [path, content] : files) state.files.push_back(entry(path, content));
  return state;
}

std::filesystem::path staged_object(const std::filesystem::path& root, const std::string& content) {
  return root / objects_folder(kRelease) / Sha256::of(content).hex();
}

// A commit decided for `release` and cut short: every object staged, the
// journal written, nothing placed yet. The test then plays the part of the
// moves that happened.
Journal stage_commit(const std::filesystem::path& root, const Files& release) {
  Journal journal{state_of(release), {}, {}};
  std::map<Sha256, std::size_t> last_use;
  for (const auto& [path, content] : release) {
    last_use[Sha256::of(content)] = journal.moves.size();
    journal.moves.push_back({Sha256::of(content), path, false, false});
    write_file(staged_object(root, content), content);
  }
  for (const auto& [digest, index] : last_use) journal.moves[index].last = true;
  EXPECT_TRUE(write_journal_file(journal_path(root), journal));
  return journal;
}

// The move that takes the staged object itself: the object leaves staging.
void place_by_rename(const std::filesystem::path& root, const std::string& path, const std::string& content) {
  std::filesystem::create_directories((root / path).parent_path());
  std::filesystem::rename(staged_object(root, content), root / path);
}

// A first install whose commit stopped half way, into a folder that already
// held files of the user's at paths the release ships: only what the commit
// placed goes, whatever has become of it since.
TEST(UninstallGame, AfterAFirstCommitCutShortOnlyWhatItPlacedGoes) {
  TempDir place;
  const auto root = place.path() / "game";
  const Files release = {
      {"c.txt", "the release's c"},
      {"placed.bin", "placed by its rename"},
      {"rewritten.dat", "placed, then the game wrote over it"},
      {"copy/one.txt", "one object, two paths"},
      {"copy/two.txt", "one object, two paths"},
      {"never.bin", "not reached"},
  };
  write_file(root / "c.txt", "the user's own c");
  write_file(root / "copy" / "two.txt", "the user's own two");
  stage_commit(root, release);
  place_by_rename(root, "placed.bin", release.at("placed.bin"));
  place_by_rename(root, "rewritten.dat", release.at("rewritten.dat"));
  write_file(root / "rewritten.dat", "written by the game");
  write_file(root / "copy" / "one.txt", release.at("copy/one.txt"));  // the copy done, its object still staged

  ASSERT_TRUE(uninstall_game(game_context(root)));
  EXPECT_EQ(snapshot(root, true),
            (Files{{"c.txt", "the user's own c"}, {"copy/", ""}, {"copy/two.txt", "the user's own two"}}));
}

// An update cut short: the old state's files go; at a path new in the
// release, a file that the commit did not place (one the game wrote there)
// stays. With the staging folder gone, only the digest tells.
TEST(UninstallGame, AfterAnUpdateCutShortAFileTheGameWroteAtANewPathStays) {
  for (bool staging_kept : {true, false}) {
    SCOPED_TRACE(staging_kept ? "staging kept" : "staging removed");
    TempDir place;
    const auto root = place.path() / "game";
    const Files old_release = {{"bin/game", "old exe"}, {"data.pak", "old data"}};
    for (const auto& [path, content] : old_release) write_file(root / path, content);
    ASSERT_TRUE(write_state_file(state_path(root), state_of(old_release)));
    const Files new_release = {{"bin/game", "new exe"}, {"data.pak", "old data"}, {"saves/auto.sav", "shipped save"},
                               {"new.pak", "new data"}};
    stage_commit(root, new_release);
    place_by_rename(root, "bin/game", new_release.at("bin/game"));
    place_by_rename(root, "new.pak", new_release.at("new.pak"));
    write_file(root / "saves" / "auto.sav", "the player's progress");
    if (!staging_kept) std::filesystem::remove_all(root / kStagingFolder);

    ASSERT_TRUE(uninstall_game(game_context(root)));
    EXPECT_EQ(snapshot(root, true), (Files{{"saves/", ""}, {"saves/auto.sav", "the player's progress"}}));
  }
}

// Two games given one folder: another game's first install stopped in its
// commit, its journal and staged objects in ".kel" and some of its files
// already placed, perhaps over this game's own. That commit is the other
// game's work: this game's uninstall removes none of it, refusing while the
// folder still holds this game's state (whose files the commit may have
// replaced) and touching nothing when it holds nothing of this game; an
// install of this game is refused too. The commit can still be finished, as
// the other game's repair or update finishes it first.
TEST(UninstallGame, AnotherGamesUnfinishedCommitIsLeftToThatGame) {
  for (bool with_own_state : {true, false}) {
    SCOPED_TRACE(with_own_state ? "this game's state in the folder" : "nothing of this game in the folder");
    TempDir place;
    const auto root = place.path() / "game";
    const Files own = {{"bin/game", "this game's exe"}, {"data.pak", "this game's data"}};
    if (with_own_state) {
      for (const auto& [path, content] : own) write_file(root / path, content);
      ASSERT_TRUE(write_state_file(state_path(root), state_of(own)));
    }
    const Files others = {{"bin/game", "the other game's exe"}, {"other.pak", "the other game's data"}};
    Journal journal = stage_commit(root, others);
    journal.state.game = "other";
    ASSERT_TRUE(write_journal_file(journal_path(root), journal));
    place_by_rename(root, "bin/game", others.at("bin/game"));
    const auto before = snapshot(root, true);

    const std::string refusal =
        "the last install or update of other in this folder did not finish; repair or update other to complete it";
    auto removed = uninstall_game(game_context(root));
    if (with_own_state) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(fmt_install_error(removed.error()), refusal);
      auto verified = verify_install(game_context(root));
      EXPECT_EQ(verified ? std::string("verified") : fmt_install_error(verified.error()), refusal);
      auto repair = repair_target(game_context(root));
      EXPECT_EQ(repair ? std::string("a target") : fmt_install_error(repair.error()), refusal);
    } else {
      EXPECT_TRUE(removed) << fmt_install_error(removed.error());
    }
    auto installed = install_release(game_context(root), kRelease, false);
    EXPECT_EQ(installed ? std::string("installed") : fmt_install_error(installed.error()), refusal);
    EXPECT_EQ(snapshot(root, true), before);

    auto finished = recover_journal(testing::open_folder(root).get(), root, true);
    ASSERT_TRUE(finished) << fmt_install_error(finished.error());
    EXPECT_EQ(load_install_state(root).value()->game, "other");
    EXPECT_EQ(read_file(root / "other.pak"), others.at("other.pak"));
  }
}

// An install folder that is a link: the files behind it go, the link and
// the folder it names stay, with the user's own file in it.
TEST(UninstallGame, AnInstallFolderThatIsALinkIsLeftAsItIs) {
  TempDir place;
  const auto target = place.path() / "library";
  const auto link = place.path() / "game";
  const Files release = {{"bin/game", "exe"}, {"data.pak", "data"}};
  for (const auto& [path, content] : release) write_file(target / path, content);
  ASSERT_TRUE(write_state_file(state_path(target), state_of(release)));
  std::filesystem::create_directory_symlink(target, link);

  for (bool with_own_file : {true, false}) {
    SCOPED_TRACE(with_own_file ? "the folder holds the user's file" : "the folder is left empty");
    if (with_own_file) write_file(target / "mine.txt", "mine");
    ASSERT_TRUE(uninstall_game(game_context(link)));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    const Files left = with_own_file ? Files{{"mine.txt", "mine"}} : Files{};
    EXPECT_EQ(snapshot(target, true), left);
    std::filesystem::remove(target / "mine.txt");
  }
}

// A folder that cannot be reached is a failure with the system's text, and
// nothing is removed; one that is not there is nothing to do.
TEST(UninstallGame, AFolderThatCannotBeReachedIsAnError) {
  TempDir place;
  const auto root = place.path() / "private" / "game";
  const Files release = {{"game", "exe"}};
  write_file(root / "game", "exe");
  ASSERT_TRUE(write_state_file(state_path(root), state_of(release)));
  std::filesystem::permissions(place.path() / "private", std::filesystem::perms::owner_all);
  if (::geteuid() != 0) std::filesystem::permissions(place.path() / "private", std::filesystem::perms::none);

  const std::string text = test_support::as_unprivileged_user([&] {
    auto removed = uninstall_game(game_context(root));
    return removed ? std::string("success") : fmt_install_error(removed.error());
  });
  std::filesystem::permissions(place.path() / "private", std::filesystem::perms::owner_all);
  EXPECT_EQ(text, "Permission denied (os error 13)");
  EXPECT_EQ(read_file(root / "game"), "exe");
  EXPECT_TRUE(load_install_state(root).value());

  EXPECT_TRUE(uninstall_game(game_context(place.path() / "never")));
  write_file(place.path() / "a-file", "");
  EXPECT_TRUE(uninstall_game(game_context(place.path() / "a-file" / "game")));
}

// A game that runs from the folder (started by another launcher process)
// holds it shared: uninstall and verify refuse and change nothing.
TEST(UninstallGame, ARunningGameKeepsItsFolderWhole) {
  TempDir place;
  const auto root = place.path() / "game";
  const Files release = {{"bin/game", "exe"}, {"data.pak", "data"}};
  for (const auto& [path, content] : release) write_file(root / path, content);
  ASSERT_TRUE(write_state_file(state_path(root), state_of(release)));
  const auto before = snapshot(root, true);

  auto playing = lock_install_dir_to_play(root);
  ASSERT_TRUE(playing);
  auto removed = uninstall_game(game_context(root));
  ASSERT_FALSE(removed);
  EXPECT_EQ(fmt_install_error(removed.error()), "close the game first");
  auto verified = verify_install(game_context(root));
  ASSERT_FALSE(verified);
  EXPECT_EQ(fmt_install_error(verified.error()), "close the game first");
  EXPECT_EQ(snapshot(root, true), before);

  *playing = InstallLock();
  ASSERT_TRUE(uninstall_game(game_context(root)));
  EXPECT_FALSE(std::filesystem::exists(root));
}

constexpr std::string_view kUninstallUnfinished = "the last uninstall did not finish; uninstall the game again to complete it";

// An uninstall that stops on a file it cannot remove has already made the
// folder say that it is being removed: no state names the game with files
// missing, verify and repair say what is there, and the next uninstall,
// once the file can go, completes it.
TEST(UninstallGame, OneStoppedInTheMiddleLeavesAnUnfinishedUninstallThatTheNextCompletes) {
  TempDir place;
  const auto root = place.path() / "game";
  install_by_hand(root);
  test_support::ImmutableFile held(root / "data" / "music.ogg");
  if (!held.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4, XFS or btrfs)";

  auto stopped = uninstall_game(game_context(root));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(fmt_install_error(stopped.error()),
            fmt::format("remove {}: Operation not permitted (os error 1)", (root / "data" / "music.ogg").string()));
  EXPECT_FALSE(std::filesystem::exists(root / "bin" / "game"));
  EXPECT_FALSE(std::filesystem::exists(state_path(root)));
  EXPECT_FALSE(load_install_state(root).value());
  EXPECT_EQ(unfinished_work_text(root), "uninstall");

  auto verified = verify_install(game_context(root));
  ASSERT_FALSE(verified);
  EXPECT_EQ(fmt_install_error(verified.error()), kUninstallUnfinished);
  auto repair = repair_target(game_context(root));
  ASSERT_FALSE(repair);
  EXPECT_EQ(fmt_install_error(repair.error()), kUninstallUnfinished);

  held.release();
  ASSERT_TRUE(uninstall_game(game_context(root)));
  EXPECT_EQ(snapshot(root, true), left_by_the_game());
}

// The uninstall ends the process after each change it makes on disk: the
// folder is then the whole installed game, an unfinished uninstall (with no
// state that names the game once a file of it is gone), or uninstalled; the
// next uninstall leaves exactly what an uninterrupted one leaves.
TEST(UninstallGame, SurvivesACrashAtEveryStep) {
  TempDir place;
  const auto root = place.path() / "game";
  install_by_hand(root);
  const auto installed = snapshot(root, true);
  static int crash_at = 0;
  set_uninstall_hook_for_testing([](int step) {
    if (step == crash_at) ::_exit(0);
  });
  int crashes = 0;
  for (crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    std::filesystem::remove_all(root);
    install_by_hand(root);
    if (uninstall_in_child(root)) break;  // past the last step
    ++crashes;

    expect_whole_unfinished_or_uninstalled(root, installed);
    const int saved = std::exchange(crash_at, -1);
    ASSERT_TRUE(uninstall_game(game_context(root)));
    crash_at = saved;
    EXPECT_EQ(snapshot(root, true), left_by_the_game());
  }
  set_uninstall_hook_for_testing(nullptr);
  EXPECT_GE(crashes, static_cast<int>(testing::installed_game().size()) + 3);
}

// Game libraries on drives shared with Windows: FUSE keeps a file removed
// while open as ".fuse_hidden…", so nothing of ".kel" may be open while it
// goes, the folder's lock included.
TEST(UninstallGame, LeavesNothingOnFatAndNtfsVolumes) {
  for (auto kind : {test_support::FuseFs::fat, test_support::FuseFs::ntfs}) {
    SCOPED_TRACE(kind == test_support::FuseFs::fat ? "fat" : "ntfs");
    KEL_MOUNT_FUSE_OR_SKIP(volume, kind);
    const auto root = volume.root() / "game";
    const Files release = {{"bin/game", "exe"}, {"data/level.pak", "data"}};
    for (const auto& [path, content] : release) write_file(root / path, content);
    ASSERT_TRUE(write_state_file(state_path(root), state_of(release)));
    write_file(root / kStagingFolder / "8" / "dl" / "partial", "left by a cancelled update");

    auto removed = uninstall_game(game_context(root));
    ASSERT_TRUE(removed) << fmt_install_error(removed.error());
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_TRUE(volume.unmount());
  }
}

}  // namespace
}  // namespace kel::install
