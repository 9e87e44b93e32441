/*
 * Accepts a game's folder only if its path is absolute, and otherwise names the setting the user
 * has to change. An error from game_install_dir itself is passed on as an "io" command error.
 */
#include "state/install_folder.hpp"

#include <fmt/format.h>

#include "kel/install/paths.hpp"

namespace kel::launcher {

std::expected<std::filesystem::path, CommandError> checked_install_dir(const Settings& settings,
                                                                       std::string_view game) {
  auto dir = game_install_dir(settings, game);
  if (!dir) return std::unexpected(command_error_from_io(install::fmt_path_error(dir.error())));
  if (dir->is_absolute()) return std::move(*dir);
  // The game's own folder is checked before the root, so the message blames the setting in use. An
  // empty root gets its own text, as quoting an empty path would tell the user little.
  if (game_settings(settings, game).install_dir)
    return std::unexpected(command_error_from_io(fmt::format(
        "the game's install folder \"{}\" is not a full path; choose a full folder path in the game's settings",
        dir->string())));
  if (settings.install_root.empty())
    return std::unexpected(
        command_error_from_io(std::string("the install folder setting is empty; choose a folder for games")));
  return std::unexpected(command_error_from_io(
      fmt::format("the install folder setting \"{}\" is not a full path; choose a full folder path for games",
                  settings.install_root.string())));
}

}  // namespace kel::launcher
