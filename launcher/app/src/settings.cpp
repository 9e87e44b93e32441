/*
 * Keeps the launcher's settings as a JSON file in the config folder and works out where a game is
 * installed. Loading falls back to the defaults when the file cannot be read or parsed, without
 * reporting it. Saving renders the text, locks the target, sets an unparsable file aside and then
 * writes.
 */
#include "kel/launcher/settings.hpp"

#include "kel/base/io_error.hpp"
#include "atomic_file.hpp"
#include "kel/base/utf8.hpp"

namespace kel::launcher {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// JSON text is UTF-8, while a native path may hold other bytes; such a path is refused before
// writing.
bool path_is_text(const fs::path& p) { return is_valid_utf8(p.native()); }

bool paths_are_text(const Settings& settings) {
  if (!path_is_text(settings.install_root)) return false;
  for (const auto& [id, game] : settings.games) {
    if (game.install_dir && !path_is_text(*game.install_dir)) return false;
  }
  return true;
}

}  // namespace

Settings default_settings(const fs::path& data_dir) { return Settings{data_dir / "games", 6, {}}; }

std::expected<Settings, json::Error> read_settings(std::string_view bytes) {
  return json::read_json<Settings>(bytes);
}

Settings load_settings(const fs::path& config_dir, const fs::path& data_dir) {
  std::string bytes;
  if (read_whole_file(config_dir / kSettingsFile, bytes) != ReadOutcome::ok) return default_settings(data_dir);
  auto settings = read_settings(bytes);
  if (!settings) return default_settings(data_dir);
  return std::move(*settings);
}

std::expected<std::string, StoreError> render_settings(const Settings& settings) {
  if (!paths_are_text(settings)) return std::unexpected(StoreError{std::string(kInvalidPathText)});
  return json::to_pretty(settings);
}

std::expected<void, StoreError> save_settings(const Settings& settings, const fs::path& config_dir) {
  // Rendered before the lock is taken, so settings that cannot be written leave the file on disk
  // untouched.
  auto rendered = render_settings(settings);
  if (!rendered) return std::unexpected(rendered.error());
  const fs::path target = config_dir / kSettingsFile;
  auto lock = lock_target(target);
  if (!lock) return std::unexpected(lock.error());

  std::string current;
  // An unparsable file loads as the defaults, so writing over it would lose what it held. It is
  // renamed with ".bad" added, replacing an earlier one, and a failed rename stops the save. The
  // lock covers this check and the write.
  if (read_whole_file(target, current) == ReadOutcome::ok && !read_settings(current)) {
    fs::path aside = target;
    aside += ".bad";
    std::error_code ec;
    fs::rename(target, aside, ec);
    if (ec) return std::unexpected(StoreError{io_error_text(ec)});
  }
  return write_atomic_locked(target, *rendered);
}

std::expected<std::string, StoreError> write_game_settings_compact(const GameSettings& settings) {
  if (settings.install_dir && !path_is_text(*settings.install_dir))
    return std::unexpected(StoreError{std::string(kInvalidPathText)});
  return json::to_compact(settings);
}

std::expected<GameSettings, json::Error> read_game_settings(std::string_view bytes) {
  return json::read_json<GameSettings>(bytes);
}

GameSettings game_settings(const Settings& settings, std::string_view game_id) {
  auto it = settings.games.find(std::string(game_id));
  return it == settings.games.end() ? GameSettings{} : it->second;
}

std::expected<fs::path, install::PathError> game_install_dir(const Settings& settings, std::string_view game_id) {
  auto game = game_settings(settings, game_id);
  // A folder set for the game is used as it stands; the checks below concern only ids that become
  // folder names.
  if (game.install_dir) return *game.install_dir;
  // The id has to name one folder directly under install_root: "chess" gives install_root/chess,
  // while "a/b" is refused here as BadChar.
  if (game_id.find('/') != std::string_view::npos)
    return std::unexpected(install::PathError{install::PathErrorKind::BadChar, std::string(game_id), {}});
  if (auto checked = install::check_relative_path(game_id); !checked) return std::unexpected(checked.error());
  return settings.install_root / std::string(game_id);
}

}  // namespace kel::launcher
