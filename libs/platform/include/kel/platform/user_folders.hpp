#pragma once
// The launcher's per-user folders: configuration ($XDG_CONFIG_HOME, else
// ~/.config, joined with "kel") and data ($XDG_DATA_HOME, else ~/.local/share,
// joined with "kel"). Neither is created here, except the fallback.
//
// When no home folder can be found, both are one private folder under the
// temporary folder ("kel-<uid>"), made with mode 0700 and checked to be ours,
// so that no other user can plant or read the launcher's files there.

#include <expected>
#include <filesystem>
#include <string>

namespace kel::platform {

std::expected<std::filesystem::path, std::string> config_dir();
std::expected<std::filesystem::path, std::string> data_dir();

// The fallback under `temp_base`: "kel-<uid>", made if missing, refused
// unless it is a folder of this user that nobody else can enter.
std::expected<std::filesystem::path, std::string> private_temp_dir(const std::filesystem::path& temp_base);

// Creates `dir` and its missing ancestors; the folders it makes get mode 0700.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

}  // namespace kel::platform
