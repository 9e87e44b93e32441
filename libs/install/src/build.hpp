#pragma once
// Building one staged object from what was downloaded for it: a blob decoded,
// or a patch applied to a local file found by its digest. The output is
// written as "<hex>.part", hashed on the way, its write-back to the disk
// started, and renamed to "<hex>" only when its digest is the promised one.
// The caller waits for the disk once for all objects (before the journal).

#include <expected>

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

}  // namespace kel::install
