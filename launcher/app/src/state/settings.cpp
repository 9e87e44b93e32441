#include "kel/launcher/settings.hpp"

#include "kel/base/io_error.hpp"
#include "state/atomic_file.hpp"
#include "kel/base/utf8.hpp"

namespace kel::launcher {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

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
  auto bytes = read_own_file(config_dir / kSettingsFile);
  if (!bytes) return default_settings(data_dir);
  auto settings = read_settings(*bytes);
  if (!settings) return default_settings(data_dir);
  return std::move(*settings);
}

std::expected<std::string, StoreError> render_settings(const Settings& settings) {
  if (!paths_are_text(settings)) return std::unexpected(StoreError{std::string(kInvalidPathText)});
  return json::to_pretty(settings);
}

namespace {

// What settings.json holds at a save, read under the lock that guards its
// writes: its settings, or none when there is no file or it holds no valid
// settings (`unusable`: a file to keep aside, not to overwrite).
struct StoredSettings {
  std::optional<Settings> settings;
  bool unusable = false;
};

// A file that is there but cannot be read (another user's, a FIFO, one far
// too large) fails the save: it may be the user's only copy of their
// settings, and replacing it unseen would lose them.
std::expected<StoredSettings, StoreError> read_stored_settings(const fs::path& target) {
  auto bytes = read_own_file(target);
  if (!bytes) {
    if (own_file_missing(bytes.error())) return StoredSettings{};
    return std::unexpected(StoreError{io_error_text(bytes.error())});
  }
  auto settings = read_settings(*bytes);
  if (!settings) return StoredSettings{std::nullopt, true};
  return StoredSettings{std::move(*settings), false};
}

// Replaces settings.json by `rendered`; an unusable file there is first moved
// aside to settings.json.bad, so the user's entries in it are kept for repair.
std::expected<void, StoreError> replace_settings_locked(const fs::path& target, std::string_view rendered,
                                                        const StoredSettings& stored) {
  if (stored.unusable) {
    fs::path aside = target;
    aside += ".bad";
    std::error_code ec;
    fs::rename(target, aside, ec);
    if (ec) return std::unexpected(StoreError{io_error_text(ec)});
  }
  return write_atomic_locked(target, rendered);
}

}  // namespace

std::expected<void, StoreError> save_settings(const Settings& settings, const fs::path& config_dir) {
  auto rendered = render_settings(settings);
  if (!rendered) return std::unexpected(rendered.error());
  const fs::path target = config_dir / kSettingsFile;
  auto lock = lock_target(target);
  if (!lock) return std::unexpected(lock.error());
  auto stored = read_stored_settings(target);
  if (!stored) return std::unexpected(stored.error());
  return replace_settings_locked(target, *rendered, *stored);
}

std::expected<Settings, StoreError> save_settings_change(const Settings& current, const SettingsChange& change,
                                                         const fs::path& config_dir) {
  const fs::path target = config_dir / kSettingsFile;
  auto lock = lock_target(target);
  if (!lock) return std::unexpected(lock.error());
  auto stored = read_stored_settings(target);
  if (!stored) return std::unexpected(stored.error());
  Settings next = stored->settings ? std::move(*stored->settings) : current;
  change(next);
  auto rendered = render_settings(next);
  if (!rendered) return std::unexpected(rendered.error());
  if (auto replaced = replace_settings_locked(target, *rendered, *stored); !replaced) {
    return std::unexpected(replaced.error());
  }
  return next;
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
  if (game.install_dir) return *game.install_dir;
  if (game_id.find('/') != std::string_view::npos)
    return std::unexpected(install::PathError{install::PathErrorKind::BadChar, std::string(game_id), {}});
  if (auto checked = install::check_relative_path(game_id); !checked) return std::unexpected(checked.error());
  return settings.install_root / std::string(game_id);
}

}  // namespace kel::launcher
