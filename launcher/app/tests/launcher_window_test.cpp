// The real program under a private Xvfb display: the window opens at its
// size with the logo as its icon and the page from the executable, and closing it, SIGTERM or SIGINT
// end the program with exit code 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/private_desktop.hpp"
#include "support/processes.hpp"
#include "kel/testing/temp_dir.hpp"
#include "support/x11_window.hpp"

namespace fs = std::filesystem;
using kel::test::run_program;

namespace {

// Files under `dir` that hold website data of the page (WebKit's caches and
// storage, kept under the program's name): the page must leave none.
std::vector<std::string> website_data_under(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string path = fs::relative(entry.path(), dir).string();
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("webkit") != std::string::npos || lower.find("kel") != std::string::npos) found.push_back(path);
  }
  return found;
}

TEST(LauncherWindow, OpensTheMainWindowAndEndsWithZeroWhenItIsClosed) {
  kel::test::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  kel::test_support::TempDir temp;
  const auto env = kel::test::private_desktop_environment(x.display(), temp.path());

  auto launcher = kel::test::spawn({KEL_LAUNCHER_EXE}, env);
  ASSERT_GT(launcher.pid, 0);
  const unsigned long window = kel::test::wait_for_window(x.display(), "Vorn Game Launcher", std::chrono::seconds(60));
  ASSERT_NE(window, 0u) << "no window named Vorn Game Launcher showed";
  const std::string id = std::to_string(window);

  auto geometry = run_program({"/usr/bin/xdotool", "getwindowgeometry", id}, env);
  EXPECT_NE(geometry.stdout_text.find("Geometry: 1180x760"), std::string::npos) << geometry.stdout_text;

  // The logo as its icon, at 32 pixels: clear in the rounded corner, the
  // plus sign's orange-red in the middle.
  auto icon = kel::test::window_icon(x.display(), std::stoul(id));
  ASSERT_TRUE(icon.has_value()) << "the window has no icon";
  ASSERT_EQ(std::make_pair(icon->width, icon->height), std::make_pair(32ul, 32ul));
  EXPECT_EQ(icon->argb[0] >> 24, 0u) << std::hex << icon->argb[0];
  const std::uint32_t middle = icon->argb[16 * 32 + 16];
  const unsigned alpha = middle >> 24, red = (middle >> 16) & 0xff, green = (middle >> 8) & 0xff,
                 blue = middle & 0xff;
  EXPECT_EQ(alpha, 0xffu) << std::hex << middle;
  EXPECT_GT(red, 200u) << std::hex << middle;
  EXPECT_LT(green, 140u) << std::hex << middle;
  EXPECT_LT(blue, 140u) << std::hex << middle;

  // Wait for the page to draw something other than the background, then keep a picture of it.
  const fs::path shot = fs::path(KEL_TEST_OUTPUT_DIR) / "launcher_window.png";
  bool drawn = false;
  for (int attempt = 0; attempt < 100 && !drawn; ++attempt) {
    run_program({"/usr/bin/import", "-display", x.display(), "-window", id, shot.string()}, env);
    auto spread = run_program({"/usr/bin/convert", shot.string(), "-format", "%[fx:standard_deviation]", "info:"}, env);
    drawn = !spread.stdout_text.empty() && std::stod(spread.stdout_text) > 0.01;
    if (!drawn) ::usleep(200'000);
  }
  EXPECT_TRUE(drawn) << "the page never drew anything; see " << shot;

  ASSERT_TRUE(kel::test::send_close_request(x.display(), std::stoul(id)));
  auto ended = kel::test::wait_for(launcher);
  EXPECT_EQ(ended.exit_code, 0) << ended.stderr_text;
  // Start-up wrote none of the launcher's files.
  EXPECT_FALSE(fs::exists(temp / "config" / "kel"));
  EXPECT_FALSE(fs::exists(temp / "data" / "kel"));
  EXPECT_EQ(website_data_under(temp / "data"), std::vector<std::string>{});
  EXPECT_EQ(website_data_under(temp / "cache"), std::vector<std::string>{});
}

TEST(LauncherWindow, SigtermAndSigintEndItAsClosingTheWindowDoes) {
  kel::test::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  for (int signal_number : {SIGTERM, SIGINT}) {
    kel::test_support::TempDir temp;
    const auto env = kel::test::private_desktop_environment(x.display(), temp.path());
    auto launcher = kel::test::spawn({KEL_LAUNCHER_EXE}, env);
    ASSERT_GT(launcher.pid, 0);
    ASSERT_NE(kel::test::wait_for_window(x.display(), "Vorn Game Launcher", std::chrono::seconds(60)), 0u)
        << "no window named Vorn Game Launcher showed";
    ASSERT_EQ(::kill(launcher.pid, signal_number), 0);
    auto ended = kel::test::wait_for(launcher);
    EXPECT_EQ(ended.exit_code, 0) << strsignal(signal_number) << ": " << ended.stderr_text;
    EXPECT_FALSE(fs::exists(temp / "config" / "kel")) << strsignal(signal_number);
    EXPECT_EQ(website_data_under(temp / "data"), std::vector<std::string>{}) << strsignal(signal_number);
    EXPECT_EQ(website_data_under(temp / "cache"), std::vector<std::string>{}) << strsignal(signal_number);
  }
}

}  // namespace
