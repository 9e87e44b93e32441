#include "kel/launcher/app_info.hpp"

#include "kel/api/platform.hpp"

namespace kel::launcher {

AppInfo app_info(App& app) {
  return app.with_state([](AppState& s) {
    // A path that is not valid text is written with U+FFFD by the JSON writer.
    return AppInfo{std::string(kLauncherVersion), s.settings.install_root.string(),
                   std::string(fmt_platform(kThisPlatform)), s.user};
  });
}

}  // namespace kel::launcher
