#include "commit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "engine_fixture.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/state.hpp"

namespace kel::install {
namespace {

using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kRelease = 7;

FileEntry entry(std::string path, const std::string& content, bool exec = false) {
  return FileEntry{std::move(path), Sha256::of(content), content.size(), exec};
}

// Puts `content` into the staging folder of the release as a finished object.
void stage(const std::filesystem::path& root, const std::string& content) {
  write_file(root / ".kel" / "staging" / std::to_string(kRelease) / "obj" / Sha256::of(content).hex(), content);
}

Journal journal_for(std::vector<FileEntry> files, std::vector<FileEntry> needed, std::vector<std::string> deletes) {
  Journal j;
  j.state.game = "game";
  j.state.release_id = kRelease;
  j.state.version = "2.0";
  j.state.platform = Platform::linux_x64;
  j.state.exe = files.front().path;
  j.state.files = std::move(files);
  j.moves = moves_for(needed);
  j.deletes = std::move(deletes);
  return j;
}

bool executable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(ApplyJournal, PlacesCopiesDeletesPrunesAndIsIdempotent) {
  TempDir game;
  const auto& root = game.path();
  write_file(root / "old" / "deep" / "gone.txt", "old");
  write_file(root / "old" / "also.txt", "old2");
  write_file(root / "saves" / "slot1", "mine");
  stage(root, "same");
  stage(root, "exe");
  auto files = std::vector{entry("bin/game", "exe", true), entry("a/one.txt", "same"), entry("b/c/two.txt", "same")};
  auto j = journal_for(files, files, {"old/deep/gone.txt", "old/also.txt", "never/there.txt"});
  ASSERT_TRUE(write_journal_file(journal_path(root), j));

  auto applied = apply_journal(root, j);
  ASSERT_TRUE(applied) << fmt_install_error(applied.error());
  auto after = snapshot(root);
  std::map<std::string, std::string> expected = {
      {"a/", ""}, {"a/one.txt", "same"}, {"b/", ""}, {"b/c/", ""}, {"b/c/two.txt", "same"},
      {"bin/", ""}, {"bin/game", "exe"}, {"saves/", ""}, {"saves/slot1", "mine"}};
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(executable(root / "bin" / "game"));
  EXPECT_FALSE(executable(root / "a" / "one.txt"));
  EXPECT_FALSE(std::filesystem::exists(journal_path(root)));
  EXPECT_FALSE(std::filesystem::exists(staging_path(root)));
  auto state = load_install_state(root).value();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, j.state);

  // The same journal again (a crash just before its removal) changes nothing.
  ASSERT_TRUE(apply_journal(root, j));
  EXPECT_EQ(snapshot(root), expected);
}

struct ShapeCase {
  const char* name;
  std::map<std::string, std::string> before;  // previous release
  std::map<std::string, std::string> after;   // new release
};

// A file that becomes a folder, or a folder that becomes a file, between releases.
TEST(ApplyJournal, FileAndFolderTradePlacesBetweenReleases) {
  const ShapeCase cases[] = {
      {"file becomes folder", {{"data", "flat"}, {"exe", "1"}}, {{"data/part1", "p1"}, {"exe", "1"}}},
      {"folder becomes file", {{"data/part1", "p1"}, {"data/sub/p2", "p2"}, {"exe", "1"}},
       {{"data", "flat"}, {"exe", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir game;
    const auto& root = game.path();
    std::vector<FileEntry> old_files, new_files;
    for (const auto& [p, content] : c.before) {
      write_file(root / p, content);
      old_files.push_back(entry(p, content));
    }
    for (const auto& [p, content] : c.after) {
      stage(root, content);
      new_files.push_back(entry(p, content));
    }
    std::sort(new_files.begin(), new_files.end(), [](auto& a, auto& b) { return a.path > b.path; });
    auto j = journal_for(new_files, new_files, stale_paths(old_files, new_files));
    ASSERT_TRUE(check_commit_targets(root, j));
    auto applied = apply_journal(root, j);
    ASSERT_TRUE(applied) << fmt_install_error(applied.error());
    for (const auto& [p, content] : c.after) EXPECT_EQ(read_file(root / p), content) << p;
    // Again, as recovery would after a crash at the very end.
    ASSERT_TRUE(apply_journal(root, j));
    for (const auto& [p, content] : c.after) EXPECT_EQ(read_file(root / p), content) << p;
  }
}

// On a disk that keeps case apart, the old spelling is a file of its own and
// goes like any stale file; again after a crash, nothing new is lost.
TEST(ApplyJournal, AStaleSpellingOfANewPathGoesWhereCaseIsKeptApart) {
  TempDir game;
  const auto& root = game.path();
  write_file(root / "Readme.txt", "old");
  write_file(root / "Mods" / "plugin.so", "old plugin");
  stage(root, "new");
  stage(root, "new plugin");
  auto files = std::vector{entry("README.txt", "new"), entry("mods/plugin.so", "new plugin")};
  auto j = journal_for(files, files, {"Readme.txt", "Mods/plugin.so"});
  const std::map<std::string, std::string> expected = {
      {"README.txt", "new"}, {"mods/", ""}, {"mods/plugin.so", "new plugin"}};
  auto applied = apply_journal(root, j);
  ASSERT_TRUE(applied) << fmt_install_error(applied.error());
  EXPECT_EQ(snapshot(root), expected);
  ASSERT_TRUE(apply_journal(root, j));
  EXPECT_EQ(snapshot(root), expected);
}

TEST(ApplyJournal, MissingStagedObjectAndTargetAsksForRepair) {
  TempDir game;
  const auto& root = game.path();
  std::filesystem::create_directories(root / ".kel");
  auto files = std::vector{entry("game.bin", "lost")};
  auto j = journal_for(files, files, {});
  ASSERT_TRUE(write_journal_file(journal_path(root), j));
  auto applied = recover_journal(root);
  ASSERT_FALSE(applied);
  EXPECT_EQ(fmt_install_error(applied.error()), "staged copy of game.bin is missing; run repair");
  EXPECT_TRUE(std::filesystem::exists(journal_path(root)));
  // A repair drops such a journal: it hashes the folder and fetches what lacks.
  ASSERT_TRUE(recover_journal(root, true));
  EXPECT_FALSE(std::filesystem::exists(journal_path(root)));
  EXPECT_FALSE(load_install_state(root).value());
}

TEST(RecoverJournal, UnreadableJournalIsDeletedAndMissingOneIsFine) {
  TempDir game;
  const auto& root = game.path();
  ASSERT_TRUE(recover_journal(root));
  write_file(journal_path(root), "{not json");
  ASSERT_TRUE(recover_journal(root));
  EXPECT_FALSE(std::filesystem::exists(journal_path(root)));
}

TEST(CheckCommitTargets, RefusesWhatWouldStopEveryCommit) {
  TempDir game;
  const auto& root = game.path();
  write_file(root / "user.cfg", "mine");                  // a file the state does not list
  write_file(root / "levels" / "custom.map", "mine");     // a folder with a user's file
  write_file(root / "old" / "stale.bin", "old");          // a folder of stale files only
  auto blocked_by_file = journal_for({entry("user.cfg/x", "1")}, {entry("user.cfg/x", "1")}, {});
  auto r1 = check_commit_targets(root, blocked_by_file);
  ASSERT_FALSE(r1);
  EXPECT_NE(fmt_install_error(r1.error()).find("is in the way of user.cfg/x"), std::string::npos);

  auto blocked_by_folder = journal_for({entry("levels", "1")}, {entry("levels", "1")}, {});
  auto r2 = check_commit_targets(root, blocked_by_folder);
  ASSERT_FALSE(r2);
  EXPECT_NE(fmt_install_error(r2.error()).find("is a folder with files of its own"), std::string::npos);

  auto replaces_stale = journal_for({entry("old", "1")}, {entry("old", "1")}, {"old/stale.bin"});
  EXPECT_TRUE(check_commit_targets(root, replaces_stale));
  auto file_going = journal_for({entry("user.cfg/x", "1")}, {entry("user.cfg/x", "1")}, {"user.cfg"});
  EXPECT_TRUE(check_commit_targets(root, file_going));
}

TEST(ApplyJournal, LinksInTheFolderNeverLeadOutside) {
  TempDir game;
  TempDir outside;
  const auto& root = game.path();
  write_file(outside.path() / "keep.txt", "outside");
  std::filesystem::create_directory_symlink(outside.path(), root / "linked");
  stage(root, "payload");
  // A planted state names paths through the link and outside the folder:
  // those deletes are skipped, they are not files of this folder.
  auto game_file = std::vector{entry("game", "payload")};
  auto deletes = journal_for(game_file, game_file, {"linked/keep.txt", "../keep.txt"});
  auto applied = apply_journal(root, deletes);
  ASSERT_TRUE(applied) << fmt_install_error(applied.error());
  EXPECT_EQ(read_file(outside.path() / "keep.txt"), "outside");
  EXPECT_EQ(read_file(root / "game"), "payload");

  // A move through the link is refused before any journal is written, and
  // applying one anyway fails without writing outside.
  stage(root, "payload");
  auto through = std::vector{entry("linked/keep.txt", "payload")};
  auto moves = journal_for(through, through, {});
  EXPECT_FALSE(check_commit_targets(root, moves));
  EXPECT_FALSE(apply_journal(root, moves));
  EXPECT_EQ(read_file(outside.path() / "keep.txt"), "outside");
}

// Each move reaches its folder afresh: a folder swapped for a link while the
// commit runs (the real folder moved out of the install folder) takes none of
// the files still to come, neither through the link nor in the moved folder.
TEST(ApplyJournal, AFolderSwappedForALinkMidCommitTakesNoMoreFiles) {
  TempDir game;
  TempDir outside;
  static std::filesystem::path root, away;
  root = game.path();
  away = outside.path();
  std::filesystem::create_directories(away / "target");
  for (const char* content : {"first", "second", "third"}) stage(root, content);
  auto files = std::vector{entry("data/a", "first"), entry("data/b", "second"), entry("data/c", "third")};
  auto j = journal_for(files, files, {});
  set_commit_hook_for_testing([](int step) {
    if (step != 1) return;
    std::filesystem::rename(root / "data", away / "moved");
    std::filesystem::create_directory_symlink(away / "target", root / "data");
  });
  auto applied = apply_journal(root, j);
  set_commit_hook_for_testing(nullptr);
  ASSERT_FALSE(applied);
  EXPECT_EQ(snapshot(away), (std::map<std::string, std::string>{{"moved/", ""}, {"moved/a", "first"}, {"target/", ""}}));
  // The files not placed are still staged, for the next application.
  EXPECT_TRUE(std::filesystem::exists(root / ".kel" / "staging" / std::to_string(kRelease) / "obj" /
                                      Sha256::of("second").hex()));
}

}  // namespace
}  // namespace kel::install
