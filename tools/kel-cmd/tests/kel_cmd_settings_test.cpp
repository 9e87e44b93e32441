// Two launchers on one profile, as two kel-cmd processes that share their XDG
// folders: the settings that one saves survive the other's saves.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kel/testing/temp_dir.hpp"
#include "kel_cmd_process.hpp"

namespace fs = std::filesystem;
using kel::cmd::testing::Json;
using kel::cmd::testing::KelCmdOptions;
using kel::cmd::testing::KelCmdProcess;
using kel::cmd::testing::ok;
using kel::test_support::read_file;
using kel::test_support::TempDir;

namespace {

// The settings commands touch no server; nothing listens here.
constexpr const char* kNoServer = "http://127.0.0.1:9";

KelCmdProcess launcher(const fs::path& home) {
  auto started = KelCmdProcess::start(KelCmdOptions{home, kNoServer, {}, {}});
  EXPECT_TRUE(started) << started.error();
  return std::move(*started);
}


Json game_settings(const char* install_dir) {
  return {{"channel", nullptr}, {"args", ""}, {"env", Json::array()}, {"install_dir", install_dir}};
}

TEST(TwoLaunchers, SettingsSavedByOneStayThroughTheOthersSaves) {
  TempDir home;
  const fs::path file = home / "config/kel/settings.json";
  // Both start before either saves: each holds the default settings.
  KelCmdProcess first = launcher(home.path());
  KelCmdProcess second = launcher(home.path());
  ASSERT_TRUE(ok(first.call("app_info")).is_object());
  ASSERT_TRUE(ok(second.call("app_info")).is_object());

  EXPECT_EQ(ok(first.call("save_game_settings", {{"id", "alpha"}, {"settings", game_settings("/games/alpha")}})),
            nullptr);
  EXPECT_EQ(ok(second.call("set_install_root", {{"path", "/library"}})), nullptr);
  EXPECT_EQ(ok(first.call("save_game_settings", {{"id", "beta"}, {"settings", game_settings("/games/beta")}})),
            nullptr);

  Json saved = Json::parse(read_file(file));
  EXPECT_EQ(saved["install_root"], Json("/library"));
  EXPECT_EQ(saved["games"]["alpha"]["install_dir"], Json("/games/alpha"));
  EXPECT_EQ(saved["games"]["beta"]["install_dir"], Json("/games/beta"));
  // The first launcher now also works with the root that the second one set.
  EXPECT_EQ(ok(first.call("app_info"))["install_root"], Json("/library"));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
