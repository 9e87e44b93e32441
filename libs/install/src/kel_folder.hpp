#pragma once
// The engine's own entries of an install folder, spelled here and nowhere
// else: "/"-separated paths relative to the install folder, for the work done
// beneath its open descriptor. state_path and its siblings (state.hpp) join
// them onto the folder's path. The records kept there are read and written
// in records.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kel::install {

inline constexpr std::string_view kKelFolder = ".kel";
inline constexpr std::string_view kStateFile = ".kel/state.json";
inline constexpr std::string_view kJournalFile = ".kel/journal.json";
inline constexpr std::string_view kUninstallFile = ".kel/uninstall.json";
inline constexpr std::string_view kStagingFolder = ".kel/staging";

// The most that the engine reads of one of its records. Plans are read from
// the server up to 64 MiB; a state holds such a plan's manifest written out
// pretty, a journal that state again with a move for each file and the
// previous release's paths to delete, an uninstall record the paths it
// removes: all far below this.
inline constexpr std::size_t kMaxRecordFileBytes = std::size_t{256} << 20;

// One release's run folder in staging, and in it the downloaded objects
// ("dl"), the finished ones ("obj") and the commit's copies ("copy").
inline std::string run_folder(std::int64_t release_id) { return fmt::format("{}/{}", kStagingFolder, release_id); }
inline std::string downloads_folder(std::int64_t release_id) { return run_folder(release_id) + "/dl"; }
inline std::string objects_folder(std::int64_t release_id) { return run_folder(release_id) + "/obj"; }
inline std::string copies_folder(std::int64_t release_id) { return run_folder(release_id) + "/copy"; }

}  // namespace kel::install
