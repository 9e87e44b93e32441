#pragma once
// The install driver: brings one install folder to one release of a game,
// from an install plan of the game server, through staging and the journal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kel/api/plan.hpp"
#include "kel/install/context.hpp"
#include "kel/install/file_digests.hpp"
#include "kel/install/install_error.hpp"
#include "kel/install/state.hpp"

namespace kel::install {

// Installs or updates (repair false), or repairs (repair true), holding the
// folder's lock for the whole run. Returns the new state once committed.
std::expected<InstallState, InstallError> install_release(const InstallContext& ctx, std::int64_t release_id,
                                                          bool repair);

// The previous state's files that are regular files of the recorded size,
// beneath the open install folder.
FileDigests trusted_files(const std::vector<FileEntry>& files, int root_fd);
FileDigests usable_files(const FileDigests& good, const std::set<Sha256>& excluded);
bool file_needed(const FileDigests& have, const FileEntry& file);
std::vector<FileEntry> needed_files(const FileDigests& have, const std::vector<FileEntry>& files);
std::vector<Move> moves_for(const std::vector<FileEntry>& needed);
// The disk space that staging will take: each download's object plus the
// download itself, each object copied into staging from a local file (its
// digest in `copied`), and each copy that the commit makes of an object that
// several needed files share (the last of them takes the object itself).
// The sum saturates instead of wrapping, so absurd sizes from the server still
// fail the free-space check.
std::uint64_t space_needed(const std::vector<PlanItem>& downloads, const std::vector<Sha256>& copied,
                           const std::vector<FileEntry>& needed);
std::vector<std::string> stale_paths(const std::vector<FileEntry>& previous, const std::vector<FileEntry>& files);

// The manifest checks made before anything is staged; the text of the first
// refusal (without the "bad manifest" lead-in).
std::expected<void, std::string> check_manifest(const PlatformManifest& manifest);

}  // namespace kel::install
