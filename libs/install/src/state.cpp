#include "kel/install/state.hpp"

#include <system_error>

#include "kel/base/atomic_file.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/fd_io.hpp"
#include "kel/platform/regular_file.hpp"
#include "kel_folder.hpp"

namespace kel::install {

std::filesystem::path state_path(const std::filesystem::path& root) { return root / kStateFile; }
std::filesystem::path journal_path(const std::filesystem::path& root) { return root / kJournalFile; }
std::filesystem::path staging_path(const std::filesystem::path& root) { return root / kStagingFolder; }

std::expected<InstallState, json::Error> read_install_state(std::string_view bytes) {
  return json::read_json<InstallState>(bytes);
}

std::expected<Journal, json::Error> read_journal(std::string_view bytes) { return json::read_json<Journal>(bytes); }

std::string install_state_json(const InstallState& state) { return json::to_pretty(state); }
std::string journal_json(const Journal& journal) { return json::to_pretty(journal); }

namespace {

// What stands in the folder that is no state (nothing, a link, a file of
// another kind or size), as against a state that cannot be read.
bool no_state_there(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::too_many_symbolic_link_levels || ec == platform::IoErrc::not_regular_file ||
         ec == platform::IoErrc::too_large;
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> read_state_text_at(int root_fd) {
  auto text = platform::read_regular_beneath(root_fd, kStateFile, kMaxRecordFileBytes);
  if (text) return std::move(*text);
  if (no_state_there(text.error())) return std::nullopt;
  return std::unexpected(text.error());
}

std::expected<std::optional<InstallState>, std::error_code> load_install_state_at(int root_fd) {
  auto text = read_state_text_at(root_fd);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto state = read_install_state(**text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::expected<std::optional<InstallState>, std::error_code> load_install_state(const std::filesystem::path& root) {
  // Beneath the opened folder, as every other file of the folder is reached:
  // the whole path of a deep folder's state can be longer than a path may be.
  auto opened = platform::open_dir(root);
  if (!opened) {
    const auto& e = opened.error();
    if (e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory) return std::nullopt;
    return std::unexpected(opened.error());
  }
  UniqueFd root_fd(*opened);
  return load_install_state_at(root_fd.get());
}

namespace {

// A ".kel" that is a link must not carry the write elsewhere, and the renamed
// entry must be on the disk before the commit relies on it.
std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& target, std::string_view text) {
  return write_file_atomically(target, text, {.mode = 0644, .refuse_folder_link = true, .folder_flush_required = true});
}

}  // namespace

std::expected<void, std::error_code> write_state_file(const std::filesystem::path& target, const InstallState& state) {
  return write_file_durably(target, install_state_json(state));
}

std::expected<void, std::error_code> write_journal_file(const std::filesystem::path& target, const Journal& journal) {
  return write_file_durably(target, journal_json(journal));
}

}  // namespace kel::install
