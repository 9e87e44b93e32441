#pragma once
// The install folder as an entry point of the engine reaches it: opened once
// from its path, then locked and worked in beneath that descriptor; and the
// errors of a folder that is gone and of a state that cannot be read.

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "kel/base/unique_fd.hpp"
#include "kel/install/install_error.hpp"
#include "kel/install/state.hpp"

namespace kel::install {

// "no installed game was found at {}": the folder is not there (an
// unplugged drive, a folder removed).
InstallError no_game_found(const std::filesystem::path& root);
// A record that cannot be read, in the text that names it (fmt_record_error).
InstallError record_unreadable(const std::filesystem::path& root, const RecordError& error);

// The folder opened for reading; one that is not there gives no_game_found,
// any other failure the system's error.
std::expected<UniqueFd, InstallError> open_install_folder(const std::filesystem::path& root);

// The state of the open folder `root_fd` (opened from `root`, named in the
// error): none when there is none to read, record_unreadable when it cannot
// be read.
std::expected<std::optional<InstallState>, InstallError> folder_state(int root_fd, const std::filesystem::path& root);

}  // namespace kel::install
