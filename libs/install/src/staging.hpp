#pragma once
// The staging folders of one release, made when missing and opened once for
// a plan attempt: every stage reaches its files beneath these descriptors,
// so no path of the staging is built, made absolute or taken apart again.

#include <cstdint>
#include <expected>
#include <system_error>

#include "kel/base/unique_fd.hpp"

namespace kel::install {

struct StagingFolders {
  UniqueFd dl;   // downloaded objects, each named by its stored digest
  UniqueFd obj;  // finished objects, each named by its digest
};

// Beneath the open install folder, never through a link.
std::expected<StagingFolders, std::error_code> open_staging(int root_fd, std::int64_t release_id);

}  // namespace kel::install
