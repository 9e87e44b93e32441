// Start-up: its exit codes from the real program, and the state it builds.

#include <gtest/gtest.h>

#include "kel/launcher/build_settings.hpp"
#include "kel/launcher/startup.hpp"
#include "support/processes.hpp"
#include "kel/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kel::test::run_program;
using kel::test_support::TempDir;

namespace {

// A private home for one run of the launcher. `bin` is computed from `temp`, so `temp` must be
// declared before it.
struct Sandbox {
  TempDir temp;
  fs::path bin = temp / "bin";
  // The folder variables are assigned after `extra` is taken in, so a caller cannot point the
  // program at the real home by accident.
  std::vector<std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["HOME"] = (temp / "home").string();
    extra["XDG_CONFIG_HOME"] = (temp / "config").string();
    extra["XDG_DATA_HOME"] = (temp / "data").string();
    extra["XDG_CACHE_HOME"] = (temp / "cache").string();
    // Without a display or a session bus the program behaves the same on a desktop as on a build
    // machine.
    return kel::test::environment_with(extra, {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"});
  }
  // The toolkit of the message box may make its own cache folder; the
  // launcher's folders must not appear.
  bool made_any_folder() const {
    for (const char* name : {"home", "config", "data"})
      if (fs::exists(temp / name)) return true;
    return false;
  }
};

// The end of the expected stderr text. KEL_WEBVIEW_SOURCE is a string literal set by the build and
// is joined to its neighbours at compile time.
const std::string kMissingRuntimeText =
    "Vorn Game Launcher needs the WebKitGTK 4.1 runtime.\n\nInstall it from " KEL_WEBVIEW_SOURCE
    " and start Vorn Game Launcher again.\n";

TEST(Startup, WithoutTheWebViewRuntimeItSaysSoAndEndsWithOneBeforeTouchingAnyFile) {
  struct Case {
    const char* name;
    const char* module;  // content put in place of the web-view module, or none
    bool dialog_module;
  };
  // In all three cases the web view cannot be loaded. The last one has the dialog module but no
  // display, so the text must still reach stderr when the message box cannot be shown.
  const Case cases[] = {
      {"module_missing", nullptr, false},
      {"module_unloadable", "not a shared library", false},
      {"no_display_for_the_dialog", nullptr, true},
  };
  for (const auto& c : cases) {
    Sandbox s;
    fs::create_directories(s.bin);
    // The executable is copied away from its modules, so it finds beside it only what the case
    // puts there.
    fs::copy_file(KEL_LAUNCHER_EXE, s.bin / "vorn-game-launcher");
    // A file that exists but is no shared library fails in the loader, which is a different path
    // from a missing file.
    if (c.module) kel::test_support::write_file(s.bin / "libkel-webview.so", c.module);
    if (c.dialog_module)
      fs::copy_file(fs::path(KEL_LAUNCHER_EXE).parent_path() / "libkel-dialog.so", s.bin / "libkel-dialog.so");

    auto done = run_program({(s.bin / "vorn-game-launcher").string()}, s.env());
    EXPECT_EQ(done.exit_code, 1) << c.name << "\n" << done.stderr_text;
    // Only the end is compared, because the line with the reason for the failed load comes before
    // it and its wording varies.
    EXPECT_TRUE(done.stderr_text.ends_with(kMissingRuntimeText)) << c.name << "\n" << done.stderr_text;
    EXPECT_NE(done.stderr_text.find("cannot load the web view: "), std::string::npos) << c.name;
    EXPECT_FALSE(s.made_any_folder()) << c.name;
  }
}

// Runs the launcher from its build folder, where the web view does load, so start-up gets as far
// as opening the window. The exit code 101 tells this failure from the missing runtime, which
// gives 1.
TEST(Startup, AShellThatCannotOpenItsWindowIsAFatalError) {
  Sandbox s;
  // Unreadable settings are put in place to show that a failed start does not replace them with
  // defaults.
  kel::test_support::write_file(s.temp / "config" / "kel" / "settings.json", "{broken");
  // Leaving out WAYLAND_DISPLAY is not enough, since a Wayland client then tries the default
  // socket name. With the backend fixed to X11 and DISPLAY removed, opening the display must fail.
  auto done = run_program({KEL_LAUNCHER_EXE}, s.env({{"GDK_BACKEND", "x11"}}));
  EXPECT_EQ(done.exit_code, 101) << done.stderr_text;
  EXPECT_TRUE(done.stderr_text.ends_with("error while running Vorn Game Launcher: cannot open the display\n"))
      << done.stderr_text;
  EXPECT_EQ(kel::test_support::read_file(s.temp / "config" / "kel" / "settings.json"), "{broken");
  EXPECT_FALSE(fs::exists(s.temp / "data" / "kel"));
}

}  // namespace

namespace {

using namespace kel::launcher;

// Settings and session come from two files, and a fault in one must not affect the other: broken
// settings give the defaults but keep the user signed in.
TEST(StartupState, SettingsAndStoredSignInAreLoadedIndependently) {
  const std::string server = "https://games.example.test";
  struct Case {
    const char* name;
    const char* settings;  // none: no file
    const char* session;
    bool signed_in;
    const char* install_root;  // relative to the data folder when it does not start with "/"
  };
  // The session texts are named variables because the cases keep only pointers into them.
  const std::string valid_session = R"({"server": ")" + server +
                                    R"(", "token": "plain-tok", "user": {"id": 3, "username": "u", "display_name": "U"}})";
  // Differs from the valid session only by a slash after the server address. That is enough to
  // refuse it, so the stored server must match exactly.
  const std::string other_server = R"({"server": ")" + server +
                                   R"(/", "token": "plain-tok", "user": {"id": 3, "username": "u", "display_name": "U"}})";
  const Case cases[] = {
      {"nothing_stored", nullptr, nullptr, false, "games"},
      {"broken_settings_valid_session", "{", valid_session.c_str(), true, "games"},
      {"settings_and_session", R"({"install_root": "/srv/g"})", valid_session.c_str(), true, "/srv/g"},
      {"session_of_another_server", nullptr, other_server.c_str(), false, "games"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path config = temp / "config", data = temp / "data";
    if (c.settings) kel::test_support::write_file(config / "settings.json", c.settings);
    if (c.session) kel::test_support::write_file(config / "session.json", c.session);
    AppState state = load_app_state(config, data, server, kel::launcher::TokenProtection({}));

    EXPECT_EQ(state.user.has_value(), c.signed_in) << c.name;
    // User and token go together: a refused session leaves neither behind.
    EXPECT_EQ(state.api.token, c.signed_in ? std::optional<std::string>("plain-tok") : std::nullopt) << c.name;
    EXPECT_EQ(state.api.base_url, server) << c.name;
    const fs::path root = c.install_root[0] == '/' ? fs::path(c.install_root) : data / c.install_root;
    EXPECT_EQ(state.settings.install_root, root) << c.name;
    // No case stores a concurrency, so 6 is the default, also when the settings file exists and
    // sets only the install root.
    EXPECT_EQ(state.settings.concurrency, 6u) << c.name;
    EXPECT_TRUE(state.tasks.empty() && state.running_games.empty() && state.media_cache.empty());
    EXPECT_EQ(state.pending_update, nullptr);
    // The default install root is only a path below the data folder; loading the state does not
    // create it.
    EXPECT_FALSE(fs::exists(data)) << c.name << ": nothing is created";
    if (c.session) {
      // The stored session stays byte for byte as it was, even when it belongs to another server
      // and is not used.
      EXPECT_EQ(kel::test_support::read_file(config / "session.json"), c.session) << c.name;
    }
  }
}

}  // namespace
