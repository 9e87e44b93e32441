#pragma once
// The environment a child process gets (a game, or the launcher started again
// after an update): ours, less the launcher's own KEL_* variables and, when we
// run from an AppImage, less what its runtime set up for us.

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kel::launcher {

using EnvironmentPair = std::pair<std::string, std::string>;

// Sorted by name (byte order). Kept pairs keep their exact bytes; a cleaned
// search-path list is new text. Reads nothing but `current`.
std::map<std::string, std::string> clean_environment(std::span<const EnvironmentPair> current);

// This process's environment as the system hands it over.
std::vector<EnvironmentPair> current_environment();

}  // namespace kel::launcher
