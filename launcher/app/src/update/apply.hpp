#pragma once
// Installing a found release: this platform's build is downloaded into a
// file of its own beside the target, checked against the signed length and
// SHA-256, and swapped in for the target.
//
// Blocking and without shared state; two applies at once each work on their
// own file (the apply_update command still runs one at a time).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/release.hpp"
#include "update/update_http.hpp"
#include "update/update_target.hpp"

namespace kel::launcher {

inline constexpr std::string_view kUpdateMismatch = "the downloaded launcher did not match its signed hash";
inline constexpr std::string_view kNoBuildForPlatform = "no build for this platform";
inline constexpr std::string_view kBuildLeftHttps = "the build's address left https";

struct ApplyOptions {
  std::filesystem::path target;
  UpdateHttpOptions http;
};

// The target's path once it holds the new build, or the user's text of the
// failure. A failure before the swap leaves the target untouched, and no
// failure leaves the download beside it; what killed applies left there is
// removed first.
std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release,
                                                                        const ApplyOptions& options);
// The same for this build: its own target and its feed's certificate file.
std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release);

}  // namespace kel::launcher
