#include "kel/install/state.hpp"

#include "kel/base/atomic_file.hpp"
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

// A ".kel" that is a link must not carry the write elsewhere, and the renamed
// entry must be on the disk before the commit relies on it. (The engine
// itself writes beneath the open folder: records.cpp.)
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
