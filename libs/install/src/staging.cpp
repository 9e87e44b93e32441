/*
 * Opens a release's two staging folders and decides which objects found in "obj" may be reused.
 * The proof lists the candidates by name, hashes their bytes through the hash stage and then
 * either records or deletes each one. Later calls skip whatever `proven` already holds, so the set
 * must be kept for the whole run to save hashing twice.
 */
#include "staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kel/base/io_error.hpp"
#include "kel/platform/beneath.hpp"
#include "failure.hpp"
#include "kel_folder.hpp"
#include "stages.hpp"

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

// A link at the name does not count, even one leading to a regular file, and a failed lookup reads
// as absent.
bool staged_object(int obj_fd, const Sha256& digest) {
  struct stat st{};
  return ::fstatat(obj_fd, digest.hex().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, InstallError> prove_staged_objects(const InstallContext& ctx, const StagingFolders& staging,
                                                       const std::vector<Sha256>& digests, ProvenObjects& proven) {
  const int obj_fd = staging.obj.get();
  std::vector<Sha256> unproven;
  std::vector<ListedFile> files;
  for (const auto& digest : digests) {
    if (proven.contains(digest)) continue;
    struct stat st{};
    std::string name = digest.hex();
    // A name that is missing or no regular file is passed over: it is neither proven nor deleted
    // here.
    if (::fstatat(obj_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The two lists grow together, so index i means the same object in both when the results are
    // matched below.
    unproven.push_back(digest);
    files.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size)});
  }
  if (files.empty()) return {};
  auto hashed = hash_stage(ctx, obj_fd, files);
  if (!hashed) return std::unexpected(hashed.error());
  // This must come before the loop: files left unhashed by a cancel would look like mismatches
  // there and be deleted.
  if (cancel_requested(ctx)) return std::unexpected(InstallError::cancelled());
  for (std::size_t i = 0; i < unproven.size(); ++i) {
    auto it = hashed->find(files[i].path);
    // A file the hashing left out is treated like one with a wrong digest. A digest listed twice
    // is also handled twice; if it is bad, the second unlink finds nothing, and ENOENT is
    // accepted.
    if (it != hashed->end() && it->second == unproven[i]) {
      proven.insert(unproven[i]);
    } else if (::unlinkat(obj_fd, files[i].path.c_str(), 0) != 0 && errno != ENOENT) {
      // Left in place it could pass for a staged object of this run.
      return std::unexpected(io_error(errno_code()));
    }
  }
  return {};
}

}  // namespace kel::install
