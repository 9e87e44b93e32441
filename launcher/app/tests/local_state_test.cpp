// A game's local view: its install state is read without the App lock, so
// a state file that is slow to read holds up no other command.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/local_state.hpp"
#include "kel/api/platform.hpp"
#include "kel/testing/fuse_volume.hpp"
#include "support/command_harness.hpp"

using namespace kel::launcher;

namespace {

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
