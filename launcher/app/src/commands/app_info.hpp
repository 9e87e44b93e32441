/*
 * Pairs a plain value copied from the app's state with the description that the JSON code reads to
 * write it.
 */
#pragma once
// app_info: who is signed in and where games go.

#include <optional>
#include <string>

#include "kel/api/user.hpp"
#include "kel/json/json.hpp"
#include "kel/launcher/app.hpp"

namespace kel::launcher {

struct AppInfo {
  std::string version;
  std::string install_root;
  std::string platform;
  std::optional<User> user;
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

AppInfo app_info(App& app);

}  // namespace kel::launcher

// This specialization must be visible wherever an AppInfo is turned into JSON.
template <>
struct kel::json::Record<kel::launcher::AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  // A member added to the struct stays out of the JSON until it is listed here.
  static constexpr auto fields = std::tuple{
      required("version", &kel::launcher::AppInfo::version),
      required("install_root", &kel::launcher::AppInfo::install_root),
      required("platform", &kel::launcher::AppInfo::platform),
      optional("user", &kel::launcher::AppInfo::user),
  };
};
