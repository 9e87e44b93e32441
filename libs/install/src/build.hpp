#pragma once
// Building one staged object from what was downloaded for it (a blob decoded,
// or a patch applied to a local file found by its digest), or copying it from
// a local file that holds it. The output is written as "<hex>.part", hashed on
// the way, its write-back to the disk started, and renamed to "<hex>" only
// when its digest is the promised one. The caller waits for the disk once for
// all objects (before the journal); until then a power loss may leave the
// name over bytes the disk never got, so a later run hashes an object it
// finds there again before it trusts it (prove_staged_objects).

#include <expected>
#include <string_view>

#include "kel/api/plan_item.hpp"
#include "kel/install/file_digests.hpp"
#include "kel/install/install_error.hpp"
#include "staging.hpp"

namespace kel::install {

// true: built; false: a patch that could not be used (its base is missing,
// changed, not a regular file, or the patch fails or gives other bytes), so
// the caller marks `from` as a bad base; an error (always `Io`) otherwise.
// The download and the output are reached beneath `staging`, every base file
// beneath the open install folder `root_fd`, none through a link.
std::expected<bool, InstallError> build_object(int root_fd, const StagingFolders& staging, const FileDigests& local,
                                               const PlanItem& item);

// Copies the local file `path` (beneath `root_fd`, not through a link) into
// "obj" as the object `digest`, through 8 KiB buffers. false: the file is no
// regular file or its bytes have another digest; an error (`Io`) otherwise.
std::expected<bool, InstallError> copy_object(int root_fd, const StagingFolders& staging, const Sha256& digest,
                                              std::string_view path);

}  // namespace kel::install
