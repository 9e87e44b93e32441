/*
 * Opens the install folder and reads its state, turning each failure into an error that names the
 * folder; once the descriptor is open, the path serves error texts alone.
 */
#include "folder_access.hpp"

#include <fmt/format.h>

#include "kel/base/io_error.hpp"
#include "kel/platform/beneath.hpp"
#include "failure.hpp"
#include "records.hpp"

namespace kel::install {

InstallError no_game_found(const std::filesystem::path& root) {
  return io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                  fmt::format("no installed game was found at {}", root.string()));
}

InstallError record_unreadable(const std::filesystem::path& root, const RecordError& error) {
  return io_error(error.error, fmt_record_error(root, error));
}

std::expected<UniqueFd, InstallError> open_install_folder(const std::filesystem::path& root) {
  auto opened = platform::open_dir(root);
  if (opened) return UniqueFd(*opened);
  const auto& e = opened.error();
  // A file standing at the path counts as no game too; other failures, such as denied permission,
  // keep their own code, since a game may still be there.
  if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory) {
    return std::unexpected(no_game_found(root));
  }
  return std::unexpected(io_error(e, fmt::format("open {}: {}", root.string(), io_error_text(e))));
}

std::expected<std::optional<InstallState>, InstallError> folder_state(int root_fd, const std::filesystem::path& root) {
  auto state = load_install_state_at(root_fd);
  // Passed on as an empty state, this would leave Run::go without previous files, so its commit
  // would list no stale paths to delete.
  if (!state) return std::unexpected(record_unreadable(root, state.error()));
  return std::move(*state);
}

}  // namespace kel::install
