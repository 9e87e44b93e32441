#pragma once
// The launcher's version: reported by app_info, sent with new play sessions,
// part of the user agent and compared by the update check.

#include <string_view>

namespace kel {

inline constexpr std::string_view kLauncherVersion = "0.1.0";

}  // namespace kel
