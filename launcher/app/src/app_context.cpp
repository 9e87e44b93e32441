/*
 * Gathers what the launcher needs before its window opens: the embedded assets and the window's
 * settings. A missing front page is an error.
 */
#include "app_context.hpp"

namespace kel::launcher {

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets) {
  const web::EmbeddedFile* page = assets.find("/index.html");
  if (page == nullptr) return std::unexpected(std::string("the embedded front end has no /index.html"));
  AppContext context;
  // Only the address is kept, so the asset table must outlive the context.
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
  // Without the logo the window just has no icon of its own.
  if (const web::EmbeddedFile* logo = assets.find("/logo.svg")) {
    // A logo that fails to decompress leaves the icon unset, not the build failed.
    if (auto svg = decompress_asset(*logo)) w.icon_svg = std::move(*svg);
  }
  return context;
}

}  // namespace kel::launcher
