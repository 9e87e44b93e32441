// The production start-up hooks: the web-view module and the dialog module,
// both looked for beside the executable.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kel/launcher/startup.hpp"

#include "kel/launcher/build_settings.hpp"
#include "kel/platform/shared_module.hpp"

namespace kel::launcher {
namespace {

constexpr const char* kDialogModuleFile = "libkel-dialog.so";
using ShowErrorDialog = bool (*)(const char*, const char*);

// Opens the module by its full path in the executable's folder, so the loader's search path plays
// no part in finding it. Each step that fails returns its own error text, which run prints before
// it shows the missing-runtime message.
std::expected<WebviewModule*, std::string> load_webview_beside_executable() {
  auto dir = platform::executable_dir();
  if (!dir) return std::unexpected(dir.error());
  auto module = platform::SharedModule::open(*dir / kWebviewModuleFile);
  if (!module) return std::unexpected(module.error());
  auto entry = reinterpret_cast<WebviewModuleEntry>(module->symbol(kWebviewModuleEntry));
  if (entry == nullptr) return std::unexpected(fmt::format("{} has no entry point", kWebviewModuleFile));
  WebviewModule* webview = entry();
  // The abi number is compared before any other method is called, as a module built for another
  // interface could not be called correctly through this one.
  if (webview == nullptr || webview->abi() != kWebviewModuleAbi)
    return std::unexpected(fmt::format("{} does not match this program", kWebviewModuleFile));
  return webview;
}

// Tries the dialog first and falls back to stderr when the folder, the module or the symbol is
// missing, or when the dialog function returns false. The views are copied into strings because
// that function takes NUL-terminated text.
void show_missing_runtime(std::string_view caption, std::string_view text) {
  std::string caption_text(caption), message(text);
  if (auto dir = platform::executable_dir()) {
    if (auto module = platform::SharedModule::open(*dir / kDialogModuleFile)) {
      auto show = reinterpret_cast<ShowErrorDialog>(module->symbol("kel_show_error_dialog"));
      if (show != nullptr && show(caption_text.c_str(), message.c_str())) return;
    }
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace

StartupHooks default_startup_hooks() {
  return StartupHooks{load_webview_beside_executable, show_missing_runtime, KEL_SERVER_URL};
}

int launcher_main() { return run(default_startup_hooks()); }

}  // namespace kel::launcher
