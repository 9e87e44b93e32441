#pragma once
// Looking at an install folder as it is on disk: hashing every file, naming
// the files of the state that are missing or damaged, and the folder's state
// when it belongs to this game and platform.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kel/install/context.hpp"
#include "kel/install/file_digests.hpp"
#include "kel/install/install_error.hpp"
#include "kel/install/state.hpp"

namespace kel::install {

// Every file found in the folder with the digest it has now; reports
// "verifying". Takes no lock: callers hold the folder's lock.
std::expected<FileDigests, InstallError> scan_install(const InstallContext& ctx);

// The files of the folder's state that are missing or differ, in state order;
// empty when the folder holds no state of this game and platform.
std::expected<std::vector<std::string>, InstallError> verify_install(const InstallContext& ctx);

std::vector<std::string> damaged_paths(const std::vector<FileEntry>& files, const FileDigests& scan);

std::optional<InstallState> installed_state(const InstallContext& ctx);

}  // namespace kel::install
