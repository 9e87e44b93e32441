#pragma once
// The one rule for the folder in which a game's files are: tasks, play and
// the library's local state all take the folder from here.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kel/launcher/command_error.hpp"
#include "kel/launcher/settings.hpp"

namespace kel::launcher {

// game_install_dir, refused with "io" when the game id is not one folder
// name, or when the folder is not an absolute path: an empty or relative
// install root would put the game, or look for it, wherever the launcher
// happens to run.
std::expected<std::filesystem::path, CommandError> checked_install_dir(const Settings& settings,
                                                                       std::string_view game);

}  // namespace kel::launcher
