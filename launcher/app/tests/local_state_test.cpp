// A game's local view: its install state is read without the App lock, so
// a state file that is slow to read holds up no other command.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "commands/local_state.hpp"
#include "kel/api/platform.hpp"
#include "kel/install/state.hpp"
#include "kel/testing/fuse_volume.hpp"
#include "kel/testing/unprivileged.hpp"
#include "play/play.hpp"
#include "support/command_harness.hpp"

using namespace kel::launcher;
namespace fs = std::filesystem;

namespace {

kel::install::InstallState state_of(std::string game, std::int64_t release, std::uint64_t size) {
  kel::install::InstallState state{std::move(game), release, fmt::format("{}.0", release), kel::kThisPlatform, "game", {}, {}};
  state.files.push_back({"game", kel::Sha256::of("exe"), size, true});
  return state;
}

void write_state(const fs::path& root, const kel::install::InstallState& state) {
  ASSERT_TRUE(kel::install::write_state_file(kel::install::state_path(root), state));
}
void write_journal(const fs::path& root, const kel::install::InstallState& state) {
  ASSERT_TRUE(kel::install::write_journal_file(kel::install::journal_path(root), {state, {}, {}}));
}
void write_uninstall_record(const fs::path& root) {
  kel::test_support::write_file(root / ".kel" / "uninstall.json", R"({"files": ["game", "data.pak"]})");
}

const CommandError kUnfinishedInstall{
    "install_unfinished", "the last install or update did not finish; repair or update the game to complete it"};
const CommandError kUnfinishedUninstall{"uninstall_unfinished",
                                        "the last uninstall did not finish; uninstall the game again to complete it"};

// The result of play, as text: a start that got past the folder fails at the
// play session (no server answers here).
std::string play_text(App& app, std::string_view game) {
  auto started = start_game(app, game);
  return started ? "started" : started.error().code + ": " + started.error().message;
}

// The folder as today's launcher and this one leave it after each way that
// a task can stop. The library's entry shows what keeps the game from being
// played, in the words of play's own refusal, and never the old release as
// installed over files that are partly the new one's.
TEST(LocalState, AFolderWithUnfinishedWorkIsShownAsPlayRefusesIt) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<InstalledInfo> installed;
    std::optional<CommandError> blocked;
  };
  const Case cases[] = {
      {"an installed game", [](const fs::path& root) { write_state(root, state_of("g", 1, 10)); },
       InstalledInfo{1, "1.0", 10}, std::nullopt},
      {"an update whose commit stopped",
       [](const fs::path& root) {
         write_state(root, state_of("g", 1, 10));
         write_journal(root, state_of("g", 2, 20));
       },
       InstalledInfo{2, "2.0", 20}, kUnfinishedInstall},
      {"a first install whose commit stopped", [](const fs::path& root) { write_journal(root, state_of("g", 2, 20)); },
       InstalledInfo{2, "2.0", 20}, kUnfinishedInstall},
      {"a journal that is no journal",
       [](const fs::path& root) {
         write_state(root, state_of("g", 1, 10));
         kel::test_support::write_file(kel::install::journal_path(root), "{");
       },
       InstalledInfo{1, "1.0", 10}, std::nullopt},
      {"an uninstall that stopped", [](const fs::path& root) { write_uninstall_record(root); }, std::nullopt,
       kUnfinishedUninstall},
      {"an uninstall that stopped before the state went",
       [](const fs::path& root) {
         write_state(root, state_of("g", 1, 10));
         write_uninstall_record(root);
       },
       std::nullopt, kUnfinishedUninstall},
      {"another game's commit in a shared folder",
       [](const fs::path& root) {
         write_state(root, state_of("other", 1, 10));
         write_journal(root, state_of("other", 2, 20));
       },
       std::nullopt, std::nullopt},
      // The other game's commit may have placed its files over this game's.
      {"another game's commit over this game's state",
       [](const fs::path& root) {
         write_state(root, state_of("g", 1, 10));
         write_journal(root, state_of("other", 2, 20));
       },
       InstalledInfo{1, "1.0", 10},
       CommandError{"install", "the last install or update of other in this folder did not finish; repair or "
                               "update other to complete it"}},
  };
  kel::test::CommandHarness h;
  h.app.with_state([](AppState& s) { s.user = kel::User{1, "tester", "Tester", false}; });
  kel::LibraryGame game{"g", "G", "", {}, 0, std::nullopt, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(h.temp / "games");
    std::filesystem::create_directories(h.temp / "games" / "g");
    c.make(h.temp / "games" / "g");
    LocalState view = local_state(h.app, game);
    EXPECT_EQ(view.installed, c.installed);
    EXPECT_EQ(view.blocked, c.blocked);
    const std::string played = play_text(h.app, "g");
    if (c.blocked) {
      EXPECT_EQ(played, c.blocked->code + ": " + c.blocked->message);
    } else {
      EXPECT_TRUE(played.starts_with(c.installed ? "network: " : "not_installed: ")) << played;
    }
  }
}

// A folder whose records cannot be read is no folder without a game: the
// entry stays, names the folder or the record that could not be read, and
// play refuses with the same.
TEST(LocalState, AFolderThatCannotBeReadIsNoEmptyFolder) {
  kel::test::CommandHarness h;
  h.app.with_state([](AppState& s) { s.user = kel::User{1, "tester", "Tester", false}; });
  const fs::path root = h.temp / "games" / "g";
  struct Case {
    fs::path locked;
    std::string message;
  };
  const Case cases[] = {
      {root / ".kel", "read " + (root / ".kel" / "state.json").string() + ": Permission denied (os error 13)"},
      {root / ".kel" / "journal.json",
       "read " + (root / ".kel" / "journal.json").string() + ": Permission denied (os error 13)"},
      {root, "open " + root.string() + ": Permission denied (os error 13)"},
  };
  kel::LibraryGame game{"g", "G", "", {}, 0, std::nullopt, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locked.string());
    fs::remove_all(root);
    write_state(root, state_of("g", 1, 10));
    write_journal(root, state_of("g", 2, 20));
    for (const fs::path& folder : {h.temp.path(), h.temp / "games", root}) fs::permissions(folder, fs::perms::all);
    fs::permissions(c.locked, fs::perms::none);
    const std::string seen = kel::test_support::as_unprivileged_user([&] {
      LocalState view = local_state(h.app, game);
      return kel::json::write_compact(kel::json::to_value(view.blocked)) + " " +
             (view.installed ? "installed" : "nothing installed") + " | " + play_text(h.app, "g");
    });
    fs::permissions(c.locked, fs::perms::owner_all);
    EXPECT_EQ(seen, R"json({"code":"io","message":")json" + c.message + R"json("} nothing installed | io: )json" +
                        c.message);
  }
}

// Something in the place of ".kel" or of the uninstall's record that no
// launcher put there is named, in the library and by play alike; it is
// neither an unfinished uninstall nor nothing at all.
TEST(LocalState, SomethingInTheWayOfTheRecordsIsNamedAsPlayNamesIt) {
  kel::test::CommandHarness h;
  h.app.with_state([](AppState& s) { s.user = kel::User{1, "tester", "Tester", false}; });
  const fs::path root = h.temp / "games" / "g";
  const fs::path aside = h.temp / "aside";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"a link at the uninstall's record",
       [&] { fs::create_symlink(aside / "uninstall.json", root / ".kel" / "uninstall.json"); },
       (root / ".kel" / "uninstall.json").string() +
           " is a link, not the launcher's record; move it out of the install folder"},
      {"a folder at the uninstall's record", [&] { fs::create_directories(root / ".kel" / "uninstall.json"); },
       (root / ".kel" / "uninstall.json").string() +
           " is a folder, not the launcher's record; move it out of the install folder"},
      {"a link in place of .kel",
       [&] {
         fs::rename(root / ".kel", aside / "kel");
         fs::create_directory_symlink(aside / "kel", root / ".kel");
       },
       (root / ".kel").string() + " is a link, not the launcher's folder; move it out of the install folder"},
  };
  kel::LibraryGame game{"g", "G", "", {}, 0, std::nullopt, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(aside);
    write_state(root, state_of("g", 1, 10));
    kel::test_support::write_file(aside / "uninstall.json", R"({"files": ["game"]})");
    c.make();
    LocalState view = local_state(h.app, game);
    const CommandError expected{"io", c.message};
    EXPECT_EQ(view.blocked, expected);
    EXPECT_EQ(view.installed, std::nullopt);
    EXPECT_EQ(play_text(h.app, "g"), "io: " + c.message);
  }
}

TEST(LocalState, AStateFileThatBlocksHoldsUpNoOtherCommand) {
  // A game folder on a volume whose file system stops answering, as a
  // stalled disk does: reading its state waits until the volume answers.
  KEL_MOUNT_FUSE_OR_SKIP(volume, kel::test_support::FuseFs::fat);
  kel::test::CommandHarness h;
  const auto folder = volume.root() / "g";
  // The state of another game: nothing installed for this one.
  kel::test_support::write_file(folder / ".kel" / "state.json",
                                R"({"game":"other","release_id":1,"version":"1","platform":"linux-x64","files":[]})");
  h.app.with_state([&](AppState& s) { s.settings.games["g"].install_dir = folder; });
  volume.stall();

  kel::LibraryGame game{"g", "G", "", {}, 0, std::nullopt, 0, 0};
  auto local = std::async(std::launch::async, [&] { return local_state(h.app, game); });

  // app_info takes the App lock; it answers while the state file is still unread.
  auto info = std::async(std::launch::async, [&] { return h.call("app_info"); });
  const bool answered = info.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_EQ(local.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  volume.resume();
  EXPECT_TRUE(answered) << "app_info waited for the state file";
  LocalState view = local.get();
  EXPECT_EQ(view.install_dir, folder.string());
  EXPECT_FALSE(view.installed.has_value());
  EXPECT_EQ(info.get().rfind("ok:", 0), 0u);
}

TEST(LocalState, AFolderThatIsNotAFullPathShowsNoFolderAndNothingInstalled) {
  kel::test::CommandHarness h;
  const std::string state = R"({"game":"g","release_id":4,"version":"4.0","platform":")" +
                            std::string(kel::fmt_platform(kel::kThisPlatform)) + R"(","exe":"g","files":[]})";
  // An installed "g" under the absolute root, and the same files where a
  // relative folder would find them from the working folder.
  for (const auto& dir : {h.temp / "games" / "g", h.temp / "g", h.temp / "mine"})
    kel::test_support::write_file(dir / ".kel" / "state.json", state);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(h.temp.path());

  struct Case {
    const char* what;
    std::filesystem::path root;
    std::optional<std::filesystem::path> own;
    std::string install_dir;  // empty: no folder
  };
  const Case cases[] = {
      {"a full install root", h.temp / "games", std::nullopt, (h.temp / "games" / "g").string()},
      {"a relative install root", "games", std::nullopt, ""},
      {"an empty install root", "", std::nullopt, ""},
      {"a relative folder of the game's own", h.temp / "games", "mine", ""},
  };
  kel::LibraryGame game{"g", "G", "", {}, 0, std::nullopt, 0, 0};
  for (const auto& c : cases) {
    h.app.with_state([&](AppState& s) {
      s.settings.install_root = c.root;
      s.settings.games["g"].install_dir = c.own;
    });
    LocalState view = local_state(h.app, game);
    EXPECT_EQ(view.install_dir, c.install_dir) << c.what;
    EXPECT_EQ(view.installed.has_value(), !c.install_dir.empty()) << c.what;
    EXPECT_EQ(view.settings.install_dir, c.own) << c.what << ": the setting itself is shown as stored";
  }
  std::filesystem::current_path(before);
}

}  // namespace
