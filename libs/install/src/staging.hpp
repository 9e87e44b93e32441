#pragma once
// The staging folders of one release, made when missing and opened once for
// a plan attempt: every stage reaches its files beneath these descriptors,
// so no path of the staging is built, made absolute or taken apart again.

#include <cstdint>
#include <expected>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "kel/base/sha256.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/install/context.hpp"
#include "kel/install/install_error.hpp"

namespace kel::install {

struct StagingFolders {
  UniqueFd dl;   // downloaded objects, each named by its stored digest
  UniqueFd obj;  // finished objects, each named by its digest
};

// Beneath the open install folder, never through a link.
std::expected<StagingFolders, std::error_code> open_staging(int root_fd, std::int64_t release_id);

// Objects of "obj" whose bytes are known to be their digest's in this run.
using ProvenObjects = std::unordered_set<Sha256>;

// Whether "obj" holds the object `digest`, as a regular file.
bool staged_object(int obj_fd, const Sha256& digest);

// An object that an earlier run left in "obj" is not trusted by its name: a
// power loss before the commit's flush can leave the name over bytes the
// disk never got (zeros of the right length on ext4, an empty file on XFS).
// Each of `digests` that "obj" holds and `proven` lacks is hashed again (on
// the hash stage's workers, reporting "verifying"); a match joins `proven`,
// anything else is deleted, to be staged again (an object that cannot be
// deleted fails the run). Cancelled when the cancel flag ends the hashing.
std::expected<void, InstallError> prove_staged_objects(const InstallContext& ctx, const StagingFolders& staging,
                                                       const std::vector<Sha256>& digests, ProvenObjects& proven);

}  // namespace kel::install
