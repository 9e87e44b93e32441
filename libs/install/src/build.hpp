#pragma once
// Building one staged object from what was downloaded for it: a blob decoded,
// or a patch applied to a local file found by its digest. The output is
// written as "<hex>.part", hashed on the way, its write-back to the disk
// started, and renamed to "<hex>" only when its digest is the promised one.
// The caller waits for the disk once for all objects (before the journal).

#include <expected>
#include <filesystem>
#include <string>

#include "kel/api/plan_item.hpp"
#include "kel/install/file_digests.hpp"
#include "kel/install/install_error.hpp"
#include "kel/base/sha256.hpp"
#include "kel/base/unique_fd.hpp"

namespace kel::install {

// true: built; false: a patch that could not be used (its base is missing,
// changed, not a regular file, or the patch fails or gives other bytes), so
// the caller marks `from` as a bad base; an error (always `Io`) otherwise.
// `dl_dir` and `obj_dir` lie inside `root` and are reached beneath it without
// following links; so is every base file.
std::expected<bool, InstallError> build_object(const std::filesystem::path& root, const FileDigests& local,
                                               const std::filesystem::path& dl_dir,
                                               const std::filesystem::path& obj_dir, const PlanItem& item);

// The three folders of a build, opened once for a whole stage.
struct BuildFolders {
  UniqueFd root;
  UniqueFd dl;
  UniqueFd obj;
};
std::expected<BuildFolders, InstallError> open_build_folders(const std::filesystem::path& root,
                                                            const std::filesystem::path& dl_dir,
                                                            const std::filesystem::path& obj_dir);
std::expected<bool, InstallError> build_object(const BuildFolders& folders, const FileDigests& local,
                                               const PlanItem& item);

}  // namespace kel::install
