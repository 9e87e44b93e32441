#include "staging.hpp"

#include <fcntl.h>

#include <string>

#include "kel/platform/beneath.hpp"
#include "kel_folder.hpp"

namespace kel::install {

namespace {

std::expected<UniqueFd, std::error_code> made_and_opened(int root_fd, const std::string& rel) {
  if (auto made = platform::make_dirs_beneath(root_fd, rel); !made) return std::unexpected(made.error());
  auto opened = platform::open_beneath(root_fd, rel, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(opened.error());
  return UniqueFd(*opened);
}

}  // namespace

std::expected<StagingFolders, std::error_code> open_staging(int root_fd, std::int64_t release_id) {
  auto dl = made_and_opened(root_fd, downloads_folder(release_id));
  if (!dl) return std::unexpected(dl.error());
  auto obj = made_and_opened(root_fd, objects_folder(release_id));
  if (!obj) return std::unexpected(obj.error());
  return StagingFolders{std::move(*dl), std::move(*obj)};
}

}  // namespace kel::install
