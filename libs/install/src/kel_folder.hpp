#pragma once
// The engine's own entries of an install folder, spelled here and nowhere
// else: "/"-separated paths relative to the install folder, for the work done
// beneath its open descriptor. state_path and its siblings (state.hpp) join
// them onto the folder's path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace kel::install {

inline constexpr std::string_view kKelFolder = ".kel";
inline constexpr std::string_view kStateFile = ".kel/state.json";
inline constexpr std::string_view kJournalFile = ".kel/journal.json";
inline constexpr std::string_view kUninstallFile = ".kel/uninstall.json";
inline constexpr std::string_view kStagingFolder = ".kel/staging";

// The most that the engine reads of state.json or journal.json. Plans are
// read from the server up to 64 MiB; a state holds such a plan's manifest
// written out pretty, and a journal that state again with a move for each
// file and the previous release's paths to delete: all far below this.
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{256} << 20;

// The bytes of one of the engine's record files (kStateFile, kJournalFile)
// beneath the open install folder; none when there is none to read (nothing
// there, a link, a file of another kind or too large to be one), and any
// other failure to read it (access denied, the disk's I/O error) the error.
std::expected<std::optional<std::string>, std::error_code> read_record_beneath(int root_fd, std::string_view rel);

// One release's run folder in staging, and in it the downloaded objects
// ("dl"), the finished ones ("obj") and the commit's copies ("copy").
inline std::string run_folder(std::int64_t release_id) { return fmt::format("{}/{}", kStagingFolder, release_id); }
inline std::string downloads_folder(std::int64_t release_id) { return run_folder(release_id) + "/dl"; }
inline std::string objects_folder(std::int64_t release_id) { return run_folder(release_id) + "/obj"; }
inline std::string copies_folder(std::int64_t release_id) { return run_folder(release_id) + "/copy"; }

}  // namespace kel::install
