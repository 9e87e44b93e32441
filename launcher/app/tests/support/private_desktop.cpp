/*
 * Gives window tests a private desktop, either as an environment for a child process or applied to
 * the current process. Both forms use the same two lists, of variables to set and to leave out, so
 * they cannot differ. It also loads the web-view module, which is handed out only after its entry
 * point and ABI number have been checked.
 */
#include "support/private_desktop.hpp"

#include <cstdlib>

#include "support/processes.hpp"

namespace kel::test {

std::map<std::string, std::string> private_desktop_variables(const std::string& display,
                                                             const std::filesystem::path& root) {
  return {{"DISPLAY", display},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"HOME", (root / "home").string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_DATA_HOME", (root / "data").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()}};
}

const std::vector<std::string>& variables_left_out_of_private_desktop() {
  // Static, so the returned reference stays valid after the call.
  static const std::vector<std::string> names = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  return names;
}

std::vector<std::string> private_desktop_environment(const std::string& display, const std::filesystem::path& root) {
  return environment_with(private_desktop_variables(display, root), variables_left_out_of_private_desktop());
}

void enter_private_desktop(const std::string& display, const std::filesystem::path& root) {
  // The last argument makes setenv replace existing values. The environment belongs to the whole
  // process, so call this before other threads or the toolkit read it.
  for (const auto& [name, value] : private_desktop_variables(display, root)) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : variables_left_out_of_private_desktop()) ::unsetenv(name.c_str());
}

std::expected<LoadedWebview, std::string> load_webview_module(const std::filesystem::path& file) {
  auto module = platform::SharedModule::open(file);
  if (!module) return std::unexpected(module.error());
  auto entry = reinterpret_cast<launcher::WebviewModuleEntry>(module->symbol(launcher::kWebviewModuleEntry));
  if (entry == nullptr) return std::unexpected(file.string() + " has no entry point");
  launcher::WebviewModule* webview = entry();
  // The ABI number is checked before anything else is called on the module, since a mismatch means
  // that its interface may be laid out differently.
  if (webview == nullptr || webview->abi() != launcher::kWebviewModuleAbi)
    return std::unexpected(file.string() + " does not match this program");
  // The object's code lives in the library, so the two travel together and `webview` must not be
  // used once `module` is gone.
  return LoadedWebview{std::move(*module), webview};
}

}  // namespace kel::test
