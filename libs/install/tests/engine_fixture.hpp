#pragma once
// Temporary folders and small file helpers for the install engine's tests.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "kel/platform/beneath.hpp"
#include "kel/testing/folder_snapshot.hpp"
#include "kel/testing/temp_dir.hpp"
#include "build.hpp"
#include "staging.hpp"

namespace kel::install::testing {

using test_support::read_file;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_file;

// The install folder opened, as an entry point of the engine opens it.
inline UniqueFd open_folder(const std::filesystem::path& root) {
  auto opened = platform::open_dir(root);
  return UniqueFd(opened ? *opened : -1);
}

// build_object as the build stage calls it, with the install folder and the
// release's staging folders opened for it.
inline std::expected<bool, InstallError> build_in_staging(const std::filesystem::path& root, std::int64_t release_id,
                                                          const FileDigests& have, const PlanItem& item) {
  auto opened = platform::open_dir(root);
  if (!opened) return std::unexpected(InstallError::io(opened.error()));
  UniqueFd root_fd(*opened);
  auto staging = open_staging(root_fd.get(), release_id);
  if (!staging) return std::unexpected(InstallError::io(staging.error()));
  return build_object(root_fd.get(), *staging, have, item);
}

}  // namespace kel::install::testing
