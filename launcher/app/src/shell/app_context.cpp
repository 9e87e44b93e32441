#include "shell/app_context.hpp"

#include "shell/icon_group.hpp"

namespace kel::launcher {
namespace {

// The window icon's size: a window's icon size on Windows (32 pixels); GTK
// has no such setting of its own.
constexpr int kWindowIconSize = 32;

}  // namespace

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets) {
  const web::EmbeddedFile* page = assets.find("/index.html");
  if (page == nullptr) return std::unexpected(std::string("the embedded front end has no /index.html"));
  AppContext context;
  context.assets = &assets;
  WindowSpec& w = context.window;
  w.label = "main";
  w.title = std::string(kProductName);
  w.width = 1180;
  w.height = 760;
  w.min_width = 900;
  w.min_height = 600;
  w.scheme = "kel";
  w.origin = "kel://app";
  w.page = "/index.html";
  if (const IconImage* icon = icon_for_size(icon_group(), kWindowIconSize)) w.icon_png = icon->png;
  w.icon_size = kWindowIconSize;
  return context;
}

}  // namespace kel::launcher
