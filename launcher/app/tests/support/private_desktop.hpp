#pragma once
// What window tests share: the environment of a program on a private X
// display with private XDG folders and no session bus (so no keyring is
// reached and the sign-in key stays in a file under the data folder), and
// the web-view module as the build made it.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kel/launcher/webview_module.hpp"
#include "kel/platform/shared_module.hpp"

namespace kel::test {

// DISPLAY, the X11 backend, no accessibility bus, and HOME and the XDG
// folders under `root` (home, config, data, cache).
std::map<std::string, std::string> private_desktop_variables(const std::string& display,
                                                             const std::filesystem::path& root);
// Variables a private desktop leaves out: another display server and the session bus.
const std::vector<std::string>& variables_left_out_of_private_desktop();

// The current environment turned into a private desktop, for a child process.
std::vector<std::string> private_desktop_environment(const std::string& display, const std::filesystem::path& root);
// The same, applied to this process (for the window run in-process).
void enter_private_desktop(const std::string& display, const std::filesystem::path& root);

struct LoadedWebview {
  platform::SharedModule module;
  launcher::WebviewModule* webview = nullptr;
};
// The web-view module in `file`, checked to match this program.
std::expected<LoadedWebview, std::string> load_webview_module(const std::filesystem::path& file);

}  // namespace kel::test
