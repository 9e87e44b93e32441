#pragma once
// What the window is made from: its settings and the embedded files with
// their policy. Built once before the event loop; never changed.

#include <expected>
#include <string>
#include <string_view>

#include "shell/asset_table.hpp"
#include "kel/launcher/webview_module.hpp"

namespace kel::launcher {

inline constexpr std::string_view kProductName = "Vorn Game Launcher";

struct AppContext {
  WindowSpec window;
  const AssetTable* assets = nullptr;
};

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets);

}  // namespace kel::launcher
