#pragma once
// Removing what an install put into its folder: the files of the state, the
// folders they leave empty, ".kel", and the install folder when it is empty.
// Files the game wrote itself stay.

#include <expected>

#include "kel/install/context.hpp"
#include "kel/install/install_error.hpp"

namespace kel::install {

// A folder whose state names another game is left untouched (success): its
// files are not this game's to delete; so is one that holds nothing of this
// game but another game's unfinished commit. This game's state under another
// game's unfinished commit is refused, and a ".kel" that is no folder of the
// launcher's, or an uninstall record in some other form, ends it with an
// error that names what is in the way. Success is returned once the
// removal is on the disk.
std::expected<void, InstallError> uninstall_game(const InstallContext& ctx);

}  // namespace kel::install
