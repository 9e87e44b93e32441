// app_info, set_install_root and save_game_settings: inline commands on App
// and settings.json only.

#include <string_view>
#include <vector>

#include "kel/api/platform.hpp"
#include "kel/base/version.hpp"
#include "commands/app_info.hpp"
#include "commands/command_bodies.hpp"
#include "kel/launcher/settings.hpp"

namespace kel::launcher {
namespace {

// The components of a path with "/" and "\" alike, repeated and trailing
// separators and "." components dropped; a leading separator counts.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool install_dirs_differ(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  return path_components(a->native()) != path_components(b->native());
}

// The change takes effect in memory at once, also when the save fails; a
// save that succeeds brings in what another launcher saved meanwhile.
CommandResult saved_change(AppState& s, const App& app, const SettingsChange& change) {
  change(s.settings);
  auto merged = save_settings_change(s.settings, change, app.environment().config_dir);
  if (!merged) return std::unexpected(command_error_from_io(merged.error()));
  s.settings = std::move(*merged);
  return json::Value(nullptr);
}

}  // namespace

AppInfo app_info(App& app) {
  return app.with_state([](AppState& s) {
    // A path that is not valid text is written with U+FFFD by the JSON writer.
    return AppInfo{std::string(kLauncherVersion), s.settings.install_root.string(),
                   std::string(fmt_platform(kThisPlatform)), s.user};
  });
}

CommandResult app_info_command(App& app, const CommandArgs&) { return json::to_value(app_info(app)); }

CommandResult set_install_root_command(App& app, const CommandArgs& args) {
  // Stored as given; a task refuses a root that is not a full path.
  std::filesystem::path root(args.text("path"));
  return app.with_state([&](AppState& s) {
    return saved_change(s, app, [&](Settings& settings) { settings.install_root = root; });
  });
}

CommandResult save_game_settings_command(App& app, const CommandArgs& args) {
  const std::string& game = args.text("id");
  const GameSettings& next = args.game_settings("settings");
  return app.with_state([&](AppState& s) -> CommandResult {
    if (s.tasks.contains(game) && install_dirs_differ(game_settings(s.settings, game).install_dir, next.install_dir))
      return std::unexpected(CommandError{"busy", "wait for the current task to finish before moving the install"});
    return saved_change(s, app, [&](Settings& settings) { settings.games.insert_or_assign(game, next); });
  });
}

}  // namespace kel::launcher
