#pragma once
// Installing a found release: this platform's build is downloaded beside the
// target, checked against the signed length and SHA-256, and swapped in for
// the target.
//
// Blocking and without shared state; nothing here keeps two applies apart
// (the apply_update command does).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/release.hpp"
#include "update/update_http.hpp"

namespace kel::launcher {

inline constexpr std::string_view kUpdateMismatch = "the downloaded launcher did not match its signed hash";
inline constexpr std::string_view kNoBuildForPlatform = "no build for this platform";

// The file that an update replaces and restarts: the value of APPIMAGE when
// it is set and not empty, else the running executable. An empty APPIMAGE
// counts as unset, so that no update is ever written relative to whatever
// folder the process happens to run in.
std::expected<std::filesystem::path, std::string> update_target();
std::expected<std::filesystem::path, std::string> update_target(std::optional<std::string_view> appimage);

// Beside the target, its extension replaced by "kel-update" (Launcher.exe ->
// Launcher.kel-update; a name without one gets ".kel-update" appended).
std::filesystem::path update_download_path(const std::filesystem::path& target);

struct ApplyOptions {
  std::filesystem::path target;
  UpdateHttpOptions http;
};

// The target's path once it holds the new build, or the user's text of the
// failure. A failure before the swap leaves the target untouched.
std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release,
                                                                        const ApplyOptions& options);
// The same for this build: its own target and its feed's certificate file.
std::expected<std::filesystem::path, std::string> apply_launcher_update(const LauncherRelease& release);

}  // namespace kel::launcher
