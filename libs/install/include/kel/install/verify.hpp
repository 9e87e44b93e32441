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

// Every file found beneath the open install folder `root_fd` with the
// digest it has now; reports "verifying". Takes no lock: callers hold the
// folder's lock on that descriptor.
std::expected<FileDigests, InstallError> scan_install(const InstallContext& ctx, int root_fd);

// The files of the folder's state that are missing or differ, in state order;
// empty when the folder holds no state of this game and platform. A folder
// that is not there, or whose state cannot be read, fails with that.
std::expected<std::vector<std::string>, InstallError> verify_install(const InstallContext& ctx);

std::vector<std::string> damaged_paths(const std::vector<FileEntry>& files, const FileDigests& scan);

// The folder's state when it is of this game and platform, else none. A
// folder that is not there ("no installed game was found at {}"), or whose
// state cannot be read, fails with that.
std::expected<std::optional<InstallState>, InstallError> installed_state(const InstallContext& ctx);

}  // namespace kel::install
