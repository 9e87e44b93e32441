/*
 * Runs verification, scanning, journal recovery and uninstalling against small installs in
 * temporary folders. A test first lays down game files and a matching state file, then damages,
 * swaps or adds something on disk, and last calls the engine and checks its result or what remains
 * in the folder. The context and the state must agree on game and platform, or the engine treats
 * the folder as not its own. The FIFO tests run their calls inside a helper, because a plain open
 * of a FIFO without a writer would block.
 */
#include "kel/install/verify.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "commit.hpp"
#include "engine_fixture.hpp"
#include "kel/install/state.hpp"
#include "kel/install/uninstall.hpp"
#include "kel/testing/fifo.hpp"
#include "stages.hpp"

namespace kel::install {
namespace {

using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::write_file;
using test_support::finishes_despite_fifo;
using test_support::make_fifo;

// Digest and size both come from `content`, so the entry matches a file written with the same
// text.
FileEntry entry(std::string path, const std::string& content) {
  return FileEntry{std::move(path), Sha256::of(content), content.size(), false};
}

// The platform equals the one `install_by_hand` records; a test that wants a mismatch changes the
// game or platform afterwards.
InstallContext context_for(const std::filesystem::path& root, std::string game = "game") {
  InstallContext ctx;
  ctx.root = root;
  ctx.game = std::move(game);
  ctx.platform = Platform::linux_x64;
  ctx.concurrency = 3;
  return ctx;
}

// Builds an installed folder without running an install. The entries keep the order of `files`,
// which must not be empty because the first path is also stored in the state.
void install_by_hand(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files,
                     std::string game = "game") {
  InstallState state{std::move(game), 5, "1.0", Platform::linux_x64, files.front().first, {}, {}};
  for (const auto& [path, content] : files) {
    write_file(root / path, content);
    state.files.push_back(entry(path, content));
  }
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(write_state_file(state_path(root), state));
}

TEST(VerifyInstall, NamesMissingAndChangedFilesInStateOrderAndIgnoresExtras) {
  TempDir game;
  const auto& root = game.path();
  // "z/" is listed before "a/" so that a result sorted by path would fail the test.
  install_by_hand(root, {{"game", "exe"}, {"z/changed.dat", "original"}, {"a/missing.dat", "gone"}, {"ok.txt", "ok"}});
  // Both texts are 8 bytes long, so the size cannot give the change away; only the digest can.
  write_file(root / "z" / "changed.dat", "tampered");
  std::filesystem::remove(root / "a" / "missing.dat");
  write_file(root / "user.sav", "mine");

  std::mutex m;
  std::uint64_t last_done = 0, total = 0;
  auto ctx = context_for(root);
  ctx.reporter = [&](const Progress& p) {
    // With a concurrency of 3, reports may come from several threads at once.
    std::lock_guard lock(m);
    auto v = std::get<Progress::Verifying>(p.stage);
    // Keeping the highest value makes the check independent of the order in which reports arrive.
    last_done = std::max(last_done, v.done);
    total = v.total;
  };
  auto damaged = verify_install(ctx);
  ASSERT_TRUE(damaged) << fmt_install_error(damaged.error());
  EXPECT_EQ(*damaged, (std::vector<std::string>{"z/changed.dat", "a/missing.dat"}));
  // The sizes are those in the state: "exe", "original", "ok" and "gone" give 17. The missing file
  // counts, user.sav does not.
  EXPECT_EQ(total, 3u + 8u + 2u + 4u);
  EXPECT_EQ(last_done, total);
}

TEST(VerifyInstall, AFolderOfAnotherGameOrPlatformIsNotLookedAt) {
  TempDir game;
  install_by_hand(game.path(), {{"game", "exe"}}, "other");
  // With its only file gone, a folder that was checked would report "game"; the empty list shows
  // it was not.
  std::filesystem::remove(game.path() / "game");
  auto damaged = verify_install(context_for(game.path()));
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->empty());
  EXPECT_FALSE(installed_state(context_for(game.path())));
  auto other = context_for(game.path(), "other");
  // The game name now matches, so the platform alone makes the state count as absent.
  other.platform = Platform::windows_x64;
  EXPECT_FALSE(installed_state(other));
}

TEST(ScanInstall, HashesEveryFileAndStopsOnCancel) {
  TempDir game;
  write_file(game.path() / "one", "1");
  write_file(game.path() / "sub" / "two", "22");
  auto ctx = context_for(game.path());
  auto scan = scan_install(ctx);
  ASSERT_TRUE(scan);
  EXPECT_EQ(*scan, (FileDigests{{"one", Sha256::of("1")}, {"sub/two", Sha256::of("22")}}));
  // Set before the scan starts, so the outcome does not depend on timing: an error, not a partial
  // map.
  ctx.cancel->store(true);
  auto cancelled = scan_install(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<InstallError::Cancelled>());
}

TEST(ScanInstall, AFileSwappedForAFifoAfterTheWalkIsLeftOut) {
  TempDir game;
  write_file(game.path() / "ok.txt", "ok");
  ASSERT_TRUE(make_fifo(game.path() / "was-a-file"));
  // A default-constructed result already counts as success with an empty map, so the comparison
  // with ok.txt is what proves the stage ran.
  std::expected<FileDigests, InstallError> hashed;
  ASSERT_TRUE(finishes_despite_fifo(game.path() / "was-a-file", [&] {
    // Calls the stage directly with a list as a walk could have left it, where the FIFO's path
    // still stands as a 10-byte file.
    hashed = hash_stage(context_for(game.path()), {{"was-a-file", 10}, {"ok.txt", 2}});
  }));
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, (FileDigests{{"ok.txt", Sha256::of("ok")}}));
}

// A FIFO where the engine keeps its state or its journal (a game can make
// one in its folder) cannot be read: no state, and recovery ends.
TEST(OwnFiles, AFifoInPlaceOfTheStateOrTheJournalIsAFileThatCannotBeRead) {
  TempDir place;
  const auto root = place.path() / "game";
  install_by_hand(root, {{"game", "exe"}});
  // The regular file has to go first, since a FIFO cannot be created at a path that exists.
  std::filesystem::remove(state_path(root));
  ASSERT_TRUE(make_fifo(state_path(root)));
  ASSERT_TRUE(make_fifo(journal_path(root)));
  auto ctx = context_for(root);
  auto read_the_state = [&] {
    // `value()` throws if loading itself failed; the inner false means loading worked and found no
    // state.
    EXPECT_FALSE(load_install_state(root).value());
    EXPECT_FALSE(installed_state(ctx));
    auto verified = verify_install(ctx);
    EXPECT_EQ(verified.value_or(std::vector<std::string>{"failed"}), std::vector<std::string>{});
  };
  ASSERT_TRUE(finishes_despite_fifo(state_path(root), read_the_state));
  auto recover = [&] {
    EXPECT_TRUE(recover_journal(root));
    EXPECT_TRUE(recover_journal(root, true));
  };
  ASSERT_TRUE(finishes_despite_fifo(journal_path(root), recover));
  EXPECT_TRUE(std::filesystem::is_fifo(journal_path(root)));
  // Uninstalling comes last because it removes the ".kel" folder that the earlier steps need.
  auto uninstall = [&] { EXPECT_TRUE(uninstall_game(ctx)); };
  ASSERT_TRUE(finishes_despite_fifo(state_path(root), uninstall));
  EXPECT_FALSE(std::filesystem::exists(root / ".kel"));
}

TEST(UninstallGame, RemovesListedFilesAndKeepsWhatTheGameWrote) {
  TempDir place;
  const auto root = place.path() / "game";
  install_by_hand(root, {{"bin/game", "exe"}, {"data/deep/a.dat", "a"}, {"saves/slot.sav", "listed"}});
  write_file(root / "saves" / "own.sav", "mine");
  ASSERT_TRUE(uninstall_game(context_for(root)));
  // Folders emptied by the removal are gone too. "saves/" stays only because own.sav is not in the
  // state; slot.sav was listed and went.
  EXPECT_EQ(snapshot(root, true), (std::map<std::string, std::string>{{"saves/", ""}, {"saves/own.sav", "mine"}}));
  // Running it again (as after a failure half way) succeeds.
  ASSERT_TRUE(uninstall_game(context_for(root)));
}

TEST(UninstallGame, EmptyFolderWithoutStateGoesAndMissingFolderIsFine) {
  TempDir place;
  std::filesystem::create_directories(place.path() / "game");
  ASSERT_TRUE(uninstall_game(context_for(place.path() / "game")));
  EXPECT_FALSE(std::filesystem::exists(place.path() / "game"));
  ASSERT_TRUE(uninstall_game(context_for(place.path() / "never")));
}

TEST(UninstallGame, AnotherGamesFolderIsLeftWhole) {
  TempDir game;
  install_by_hand(game.path(), {{"game", "exe"}, {"data.pak", "data"}}, "other");
  // The call reports success even for a foreign folder, so only comparing the contents shows that
  // nothing was touched.
  auto before = snapshot(game.path(), true);
  ASSERT_TRUE(uninstall_game(context_for(game.path())));
  auto after = snapshot(game.path(), true);
  EXPECT_EQ(after, before);
}

TEST(UninstallGame, PlantedPathsInTheStateLeaveOutsideFilesAlone) {
  TempDir place;
  TempDir outside;
  const auto root = place.path() / "game";
  write_file(place.path() / "beside.txt", "beside");
  write_file(outside.path() / "far.txt", "far");
  install_by_hand(root, {{"game", "exe"}});
  // "linked/far.txt" has no ".." and looks like a path inside the root, yet it leads outside
  // through this link.
  std::filesystem::create_directory_symlink(outside.path(), root / "linked");
  auto state = *load_install_state(root).value();
  // Digest and size match the real files, so a content mismatch cannot be what spares them.
  state.files.push_back(entry("../beside.txt", "beside"));
  state.files.push_back(entry("linked/far.txt", "far"));
  ASSERT_TRUE(write_state_file(state_path(root), state));
  ASSERT_TRUE(uninstall_game(context_for(root)));
  EXPECT_EQ(read_file(place.path() / "beside.txt"), "beside");
  EXPECT_EQ(read_file(outside.path() / "far.txt"), "far");
  // The ordinary entry is still removed: the two refused paths do not stop the uninstall.
  EXPECT_FALSE(std::filesystem::exists(root / "game"));
}

}  // namespace
}  // namespace kel::install
