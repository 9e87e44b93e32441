#pragma once
// Removing what an install put into its folder: the files of the state, the
// folders they leave empty, ".kel", and the install folder when it is empty.
// Files the game wrote itself stay.

#include <expected>

#include "kel/install/context.hpp"
#include "kel/install/install_error.hpp"

namespace kel::install {

// A folder whose state names another game is left untouched (success): its
// files are not this game's to delete.
std::expected<void, InstallError> uninstall_game(const InstallContext& ctx);

}  // namespace kel::install
