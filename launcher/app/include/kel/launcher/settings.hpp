#pragma once
// The launcher settings (settings.json in the configuration folder) and the
// per-game settings inside them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/install/paths.hpp"
#include "kel/json/json.hpp"
#include "kel/launcher/store_error.hpp"

namespace kel::launcher {

struct GameSettings {
  std::optional<std::string> channel;
  std::string args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> install_dir;
  friend bool operator==(const GameSettings&, const GameSettings&) = default;
};

struct Settings {
  std::filesystem::path install_root;
  std::uint64_t concurrency = 6;
  std::map<std::string, GameSettings> games;  // ordered by the bytes of the game id
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kSettingsFile = "settings.json";

Settings default_settings(const std::filesystem::path& data_dir);

// The settings in `config_dir`, or the defaults when the file is missing,
// unreadable or not valid. Writes nothing.
Settings load_settings(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir);
std::expected<Settings, json::Error> read_settings(std::string_view bytes);

// The pretty form of settings.json; fails with "path contains invalid UTF-8
// characters" when a path is not valid text.
std::expected<std::string, StoreError> render_settings(const Settings& settings);

// Replaces settings.json. A file there that does not hold valid settings is
// first moved aside to settings.json.bad, so the user's entries in it are
// kept for repair instead of being overwritten; one that cannot be read at
// all fails the save with the system's reason and stays as it is.
std::expected<void, StoreError> save_settings(const Settings& settings, const std::filesystem::path& config_dir);

// One command's change to the settings (a new install root, one game's entry).
using SettingsChange = std::function<void(Settings&)>;
// Saves one change without undoing another launcher's on the same profile:
// under the lock that guards the write, the change is applied to what
// settings.json holds now (to `current` when there is no file, or none with
// valid settings), and the result is written and handed back. A file that
// cannot be read fails the save, as above.
std::expected<Settings, StoreError> save_settings_change(const Settings& current, const SettingsChange& change,
                                                         const std::filesystem::path& config_dir);

// The compact form sent to the front end, and the reader of the command argument.
std::expected<std::string, StoreError> write_game_settings_compact(const GameSettings& settings);
std::expected<GameSettings, json::Error> read_game_settings(std::string_view bytes);

GameSettings game_settings(const Settings& settings, std::string_view game_id);

// The game's own folder when set, else the install root joined with the game
// id, which must be one plain folder name (no "/", no "..").
std::expected<std::filesystem::path, install::PathError> game_install_dir(const Settings& settings,
                                                                     std::string_view game_id);

}  // namespace kel::launcher

template <>
struct kel::json::Record<kel::launcher::GameSettings> {
  static constexpr std::string_view name = "GameSettings";
  static constexpr auto fields = std::tuple{
      optional("channel", &kel::launcher::GameSettings::channel),
      defaulted("args", &kel::launcher::GameSettings::args),
      defaulted("env", &kel::launcher::GameSettings::env),
      optional("install_dir", &kel::launcher::GameSettings::install_dir),
  };
};

template <>
struct kel::json::Record<kel::launcher::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      required("install_root", &kel::launcher::Settings::install_root),
      defaulted("concurrency", &kel::launcher::Settings::concurrency),
      defaulted("games", &kel::launcher::Settings::games),
  };
};
