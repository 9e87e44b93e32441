#pragma once
// The parts of an uninstall that other tasks and the tests reach.

#include <expected>
#include <filesystem>

#include "kel/install/install_error.hpp"

namespace kel::install {

// An uninstall that began and did not finish, carried to its end beneath the
// locked install folder `root_fd` (an install into the folder calls it
// first): what its record lists goes, and ".kel" with it. The install folder
// itself stays. Nothing happens when the folder holds no record.
std::expected<void, InstallError> finish_unfinished_uninstall(const std::filesystem::path& root, int root_fd);

// Tests only: called with a growing step number after each change that an
// uninstall makes on disk, so a test can end the process at any of them.
using UninstallHook = void (*)(int step);
void set_uninstall_hook_for_testing(UninstallHook hook);

}  // namespace kel::install
