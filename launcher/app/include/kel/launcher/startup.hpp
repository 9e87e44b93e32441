#pragma once
// Start-up: everything between the start of the process and the window's
// event loop, and the exit codes: 0 (window closed), 1 (no web-view runtime),
// 101 (fatal start-up error).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kel/launcher/app.hpp"
#include "kel/launcher/webview_module.hpp"
#include "kel/launcher/token_protection.hpp"

namespace kel::launcher {

inline constexpr int kExitMissingRuntime = 1;
inline constexpr int kExitFatal = 101;

struct StartupHooks {
  // The web-view module; an error text when it or the runtime it needs cannot be loaded.
  std::function<std::expected<WebviewModule*, std::string>()> load_webview;
  // Tells the user that the runtime is missing (dialog, else the error stream).
  std::function<void(std::string_view caption, std::string_view text)> show_missing_runtime;
  std::string server_url;  // the built-in server base address
};

// The message of the missing-runtime dialog.
std::string missing_runtime_text(std::string_view runtime_source);

// The settings, the stored sign-in and the API client, as start-up builds
// them into the state of App (the stored server and token texts are not kept).
AppState load_app_state(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                        const std::string& server_url, const TokenProtection& protection);

// App as start-up builds it: the configuration and data folders of this
// user, the token protection, the settings and the stored sign-in, and the
// API client on `server_url`. The headless driver builds it the same way.
std::expected<std::unique_ptr<App>, std::string> build_app(const std::string& server_url);

// The async runtime's workers.
inline constexpr std::size_t kRuntimeWorkers = 4;

// The start-up sequence; returns the process's exit code.
int run(const StartupHooks& hooks);

// The production hooks: the module beside the executable, a GTK dialog module,
// and the build's server address.
StartupHooks default_startup_hooks();

int launcher_main();

}  // namespace kel::launcher
