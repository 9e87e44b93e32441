#include "kel/install/unfinished_work.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "commit.hpp"
#include "engine_fixture.hpp"
#include "kel/install/driver.hpp"
#include "kel/install/verify.hpp"
#include "kel/testing/immutable_file.hpp"
#include "kel/testing/unprivileged.hpp"
#include "kel_folder.hpp"
#include "uninstall_fixture.hpp"

namespace kel::install {
namespace {

using testing::game_context;
using testing::read_file;
using testing::snapshot;
using testing::TempDir;
using testing::unfinished_work_text;
using testing::write_file;

constexpr std::int64_t kOld = 6;
constexpr std::int64_t kNew = 7;

FileEntry entry(std::string path, const std::string& content) {
  return FileEntry{std::move(path), Sha256::of(content), content.size(), false};
}

InstallState state_of(std::int64_t release, const std::map<std::string, std::string>& files) {
  InstallState state{"game", release, release == kOld ? "1.0" : "2.0", Platform::linux_x64, files.begin()->first, {}, {}};
  for (const auto& [path, content] : files) state.files.push_back(entry(path, content));
  return state;
}

const std::map<std::string, std::string> kOldFiles = {{"bin/game", "old exe"}, {"data.pak", "old data"}};
const std::map<std::string, std::string> kNewFiles = {{"bin/game", "new exe"}, {"data.pak", "new data"}};

// An install of the old release with a commit of the new one decided: every
// object staged and the journal written.
Journal decide_update(const std::filesystem::path& root) {
  for (const auto& [path, content] : kOldFiles) write_file(root / path, content);
  EXPECT_TRUE(write_state_file(state_path(root), state_of(kOld, kOldFiles)));
  Journal journal{state_of(kNew, kNewFiles), {}, {}};
  for (const auto& [path, content] : kNewFiles) {
    journal.moves.push_back({Sha256::of(content), path, false, true});
    write_file(root / objects_folder(kNew) / Sha256::of(content).hex(), content);
  }
  EXPECT_TRUE(write_journal_file(journal_path(root), journal));
  return journal;
}

// What a folder holds, as today's launcher and this one leave it: a state
// alone means what it always meant, a journal a commit to finish, and only
// an uninstall's record an uninstall under way.
TEST(UnfinishedWork, ReadsWhatTheFolderHolds) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string expected;
  };
  const Case cases[] = {
      {"an empty folder", [](const auto&) {}, "none"},
      {"an installed game", [](const auto& root) {
         for (const auto& [path, content] : kOldFiles) write_file(root / path, content);
         ASSERT_TRUE(write_state_file(state_path(root), state_of(kOld, kOldFiles)));
       }, "none"},
      {"a commit decided", [](const auto& root) { decide_update(root); }, "commit of 2.0"},
      {"a first install's commit decided", [](const auto& root) {
         ASSERT_TRUE(write_journal_file(journal_path(root), Journal{state_of(kNew, kNewFiles), {}, {}}));
       }, "commit of 2.0"},
      // Recovery deletes such a journal without applying anything.
      {"a journal that is no journal", [](const auto& root) {
         decide_update(root);
         write_file(journal_path(root), "{\"state\":");
       }, "none"},
      {"a folder in the journal's place", [](const auto& root) {
         std::filesystem::create_directories(journal_path(root));
       }, "none"},
      {"an uninstall under way, with the journal it found", [](const auto& root) {
         decide_update(root);
         write_file(root / kUninstallFile, "{\"files\": [\"bin/game\"]}");
       }, "uninstall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    const auto root = place.path() / "game";
    std::filesystem::create_directories(root);
    c.make(root);
    EXPECT_EQ(unfinished_work_text(root), c.expected);
  }
}

// A journal or record that is there but cannot be read is no "nothing
// unfinished": the folder's condition is unknown, and that is the error,
// which names the record that could not be read, alike in verify and repair.
// A ".kel" that cannot be searched fails at the first record looked at: the
// uninstall's record.
TEST(UnfinishedWork, ARecordThatCannotBeReadIsAnErrorThatNamesIt) {
  struct Case {
    std::string locked;
    std::string_view named;
  };
  for (const auto& c : {Case{std::string(kJournalFile), kJournalFile}, Case{std::string(kKelFolder), kUninstallFile}}) {
    SCOPED_TRACE(c.locked);
    TempDir place;
    const auto root = place.path() / "game";
    decide_update(root);
    std::filesystem::permissions(place.path(), std::filesystem::perms::all);
    std::filesystem::permissions(root, std::filesystem::perms::all);
    std::filesystem::permissions(root / c.locked, std::filesystem::perms::none);
    const std::string seen = test_support::as_unprivileged_user([&] {
      auto verified = verify_install(game_context(root));
      auto repair = repair_target(game_context(root));
      return unfinished_work_text(root) + " | " +
             (verified ? std::string("verified") : fmt_install_error(verified.error())) + " | " +
             (repair ? std::string("a target") : fmt_install_error(repair.error()));
    });
    std::filesystem::permissions(root / c.locked, std::filesystem::perms::owner_all);
    const std::string text = fmt::format("read {}: Permission denied (os error 13)", (root / c.named).string());
    EXPECT_EQ(seen, "error: " + text + " | " + text + " | " + text);
  }
}

// Something in the place of ".kel" or of the uninstall's record that no
// launcher put there (a link, a folder, a file) gets one answer from every
// task: an error that says what is in the way, and nothing touched. An
// install does not take it for no uninstall, nor an uninstall for nothing
// to remove.
TEST(UnfinishedWork, SomethingInTheWayOfTheRecordsIsNamedByEveryTask) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& root, const std::filesystem::path& aside)> make;
    std::string_view in_the_way;
    const char* what;
  };
  const Case cases[] = {
      {"a link at the uninstall's record",
       [](const auto& root, const auto& aside) {
         write_file(aside / "uninstall.json", "{\"files\": [\"bin/game\"]}");
         std::filesystem::create_symlink(aside / "uninstall.json", root / kUninstallFile);
       },
       kUninstallFile, "a link, not the launcher's record"},
      {"a folder at the uninstall's record",
       [](const auto& root, const auto&) { std::filesystem::create_directories(root / kUninstallFile); },
       kUninstallFile, "a folder, not the launcher's record"},
      {"a link in place of .kel",
       [](const auto& root, const auto& aside) {
         std::filesystem::rename(root / kKelFolder, aside / "kel");
         std::filesystem::create_directory_symlink(aside / "kel", root / kKelFolder);
       },
       kKelFolder, "a link, not the launcher's folder"},
      {"a file in place of .kel",
       [](const auto& root, const auto&) {
         std::filesystem::remove_all(root / kKelFolder);
         write_file(root / kKelFolder, "");
       },
       kKelFolder, "a file, not the launcher's folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir place;
    const auto root = place.path() / "game";
    testing::install_by_hand(root);
    c.make(root, place.path());
    const auto before = snapshot(place.path(), true);
    const std::string text =
        fmt::format("{} is {}; move it out of the install folder", (root / c.in_the_way).string(), c.what);

    EXPECT_EQ(unfinished_work_text(root), "error: " + text);
    auto removed = uninstall_game(game_context(root));
    EXPECT_EQ(removed ? std::string("uninstalled") : fmt_install_error(removed.error()), text);
    auto installed = install_release(game_context(root), 7, false);
    EXPECT_EQ(installed ? std::string("installed") : fmt_install_error(installed.error()), text);
    auto repair = repair_target(game_context(root));
    EXPECT_EQ(repair ? std::string("a target") : fmt_install_error(repair.error()), text);
    auto verified = verify_install(game_context(root));
    EXPECT_EQ(verified ? std::string("verified") : fmt_install_error(verified.error()), text);
    EXPECT_EQ(snapshot(place.path(), true), before);
  }
}

// A commit that stopped on a file it could not replace leaves its journal
// over a folder that is partly the new release. Verify says so instead of
// measuring the files against the old state, a repair is of the release the
// commit was installing, and once the file can be replaced the repair's
// recovery finishes the commit.
TEST(UnfinishedWork, ACommitStoppedOnAFileThatCannotBeReplacedIsUnfinished) {
  TempDir place;
  const auto root = place.path() / "game";
  const Journal journal = decide_update(root);
  test_support::ImmutableFile held(root / "data.pak");
  if (!held.made()) GTEST_SKIP() << "no immutable files here (needs root and ext4, XFS or btrfs)";

  auto applied = apply_journal(testing::open_folder(root).get(), root, journal);
  ASSERT_FALSE(applied);
  EXPECT_EQ(fmt_install_error(applied.error()),
            fmt::format("replace {}: Operation not permitted (os error 1)", (root / "data.pak").string()));
  EXPECT_EQ(read_file(root / "bin" / "game"), "new exe");
  EXPECT_EQ(read_file(root / "data.pak"), "old data");
  ASSERT_TRUE(load_install_state(root).value());
  EXPECT_EQ(load_install_state(root).value()->version, "1.0");

  EXPECT_EQ(unfinished_work_text(root), "commit of 2.0");
  auto verified = verify_install(game_context(root));
  ASSERT_FALSE(verified);
  EXPECT_EQ(fmt_install_error(verified.error()),
            "the last install or update did not finish; repair or update the game to complete it");
  auto target = repair_target(game_context(root));
  ASSERT_TRUE(target && *target);
  EXPECT_EQ((*target)->release_id, kNew);

  held.release();
  ASSERT_TRUE(recover_journal(testing::open_folder(root).get(), root, true));
  EXPECT_EQ(unfinished_work_text(root), "none");
  EXPECT_EQ(snapshot(root), (std::map<std::string, std::string>{
                                {"bin/", ""}, {"bin/game", "new exe"}, {"data.pak", "new data"}}));
  EXPECT_EQ(*load_install_state(root).value(), journal.state);
}

// A repair with nothing of this game's: none, which the task reports as
// nothing to install; a journal of another game's commit is not this game's.
TEST(UnfinishedWork, ARepairTargetsOnlyThisGamesRelease) {
  TempDir place;
  const auto root = place.path() / "game";
  std::filesystem::create_directories(root);
  auto none = repair_target(game_context(root));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  decide_update(root);
  auto other = game_context(root);
  other.game = "other";
  auto target = repair_target(other);
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);
  auto own = repair_target(game_context(root));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->release_id, kNew);
}

}  // namespace
}  // namespace kel::install
