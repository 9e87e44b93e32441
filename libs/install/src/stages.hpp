#pragma once
// The stages of the install engine: downloads, local copies, builds and
// hashing. Each stage but the copies starts its workers for one batch of items
// and returns when all of them have ended; workers share counters (atomics), a
// work source and one failure slot, each lock held only while an item is taken
// or a result stored. The copies run on the caller's thread.

#include <atomic>
#include <expected>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kel/api/plan_item.hpp"
#include "kel/install/context.hpp"
#include "kel/install/file_digests.hpp"
#include "kel/install/install_error.hpp"
#include "kel/base/read_buffer.hpp"
#include "kel/base/sha256.hpp"
#include "build.hpp"
#include "staging.hpp"
#include "walk.hpp"

namespace kel::install {

// Hashes the listed files with `concurrency` workers, reporting "verifying"
// in listed bytes. Files that cannot be opened as regular files inside the
// folder, or read, are left out; a worker that fails otherwise fails the stage.
std::expected<FileDigests, InstallError> hash_stage(const InstallContext& ctx, std::vector<ListedFile> files);
// The same for files listed relative to the open folder `dir_fd`.
std::expected<FileDigests, InstallError> hash_stage_beneath(const InstallContext& ctx, int dir_fd,
                                                            std::vector<ListedFile> files);

// The digest of `rel` beneath the open install folder `root_fd`, or none when
// it is no regular file reached without a link or cannot be read.
std::optional<Sha256> hash_beneath(int root_fd, const std::string& rel, const ReadBuffer& buffer);

// The download stage's result: nothing, a failure, or the sign that links
// have expired and a new plan is needed.
struct LinksExpired {};
using DownloadOutcome = std::variant<std::monostate, InstallError, LinksExpired>;

// Fetches every item into the staging's "dl", named by its stored digest.
DownloadOutcome download_stage(const InstallContext& ctx, const std::vector<PlanItem>& items,
                               const StagingFolders& staging);

// Shared by the copy stage and the build stage after it: objects put into
// "obj" out of all the attempt's copies and downloads, and the digests found
// wrong on the way.
struct ApplyProgress {
  std::atomic<std::uint64_t> applied{0};
  std::uint64_t total = 0;
  std::mutex bad_mutex;
  std::vector<Sha256> bad_hashes;
  // Counts one more object and reports "applying".
  void object_applied(const InstallContext& ctx);
  void add_bad(const Sha256& digest) {
    std::lock_guard lock(bad_mutex);
    bad_hashes.push_back(digest);
  }
};

// A needed object that a local file is believed to hold.
struct LocalCopy {
  Sha256 digest;
  std::string path;  // relative to the install folder
};

// Copies each local file into the staging's "obj", one after another on the
// calling thread, in the order given. A file whose bytes have another digest
// leaves it in `apply.bad_hashes`; any other failure ends the stage. No
// cancel is looked at between copies: the driver looks after the build stage.
std::optional<InstallError> copy_stage(const InstallContext& ctx, const std::vector<LocalCopy>& copies, int root_fd,
                                       const StagingFolders& staging, ApplyProgress& apply);

// Builds every downloaded item into the staging's "obj" with at most four
// workers, its patch bases taken beneath the open install folder `root_fd`; a
// patch whose base is unusable leaves its `from` digest in `apply.bad_hashes`.
std::optional<InstallError> build_stage(const InstallContext& ctx, const std::vector<PlanItem>& items,
                                        const FileDigests& have, int root_fd, const StagingFolders& staging,
                                        ApplyProgress& apply);

}  // namespace kel::install
