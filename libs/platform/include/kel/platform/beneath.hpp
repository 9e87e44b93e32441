#pragma once
// File operations confined to one folder: a relative "/"-separated path is
// resolved beneath an open folder and never through a symbolic link, so that a
// link planted inside the folder cannot redirect a write, truncation, rename or
// deletion to a place outside it. The folder itself is opened normally.
//
// Descriptors returned here belong to the caller, who closes them.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kel::platform {

// Opens a folder as the anchor of later operations.
std::expected<int, std::error_code> open_dir(const std::filesystem::path& dir);

// openat with `flags` (O_CREAT etc.) beneath `dirfd`; no component of `rel`
// may be a symbolic link and none may lead outside. Links give ELOOP, escapes
// EXDEV. O_NOFOLLOW and O_CLOEXEC are always added.
std::expected<int, std::error_code> open_beneath(int dirfd, std::string_view rel, int flags,
                                                 mode_t mode = 0644);

// Opens a program to run (O_PATH) beneath `dirfd`: links are taken while
// they stay beneath it (an absolute one, or one that climbs out, is EXDEV),
// and no /proc magic link is followed. The answers are the same with
// openat2 and without it (an older kernel, a sandbox that refuses it).
// Nothing at the path can block the open, and a program that may be run
// but not read (mode 0711) opens. Only a regular file is a program: a
// folder is EISDIR, anything else (a FIFO, a device) EACCES, as exec says.
std::expected<int, std::error_code> open_program_beneath(int dirfd, std::string_view rel);

// Opens the folder that holds `rel` (beneath `dirfd`) and hands back its
// descriptor and the last segment of `rel`.
struct ParentDir {
  int fd = -1;
  std::string_view name;
};
std::expected<ParentDir, std::error_code> open_parent_beneath(int dirfd, std::string_view rel);

// lstat of `rel` beneath `dirfd`: a link is reported as a link, not followed.
std::expected<struct stat, std::error_code> stat_beneath(int dirfd, std::string_view rel);

// Creates `rel` and its missing ancestors as folders beneath `dirfd`; an
// existing link in the way is an error, never followed.
std::expected<void, std::error_code> make_dirs_beneath(int dirfd, std::string_view rel);

// Removes one entry (not a folder); a missing entry is an error (ENOENT).
std::expected<void, std::error_code> unlink_beneath(int dirfd, std::string_view rel);
// Removes an empty folder.
std::expected<void, std::error_code> rmdir_beneath(int dirfd, std::string_view rel);
// Removes `rel` with everything inside; links inside are removed, not followed.
// A missing entry counts as removed.
std::expected<void, std::error_code> remove_all_beneath(int dirfd, std::string_view rel);

// Renames `from` to `to`, both beneath `dirfd`, replacing an existing `to`.
std::expected<void, std::error_code> rename_beneath(int dirfd, std::string_view from, std::string_view to);

// Creates a new file for writing under exactly this name: an entry already
// there (an old temporary, or a link or hard link put in its place) is removed
// first, and the file is then created with O_EXCL, so nothing it points to can
// be truncated or written.
std::expected<int, std::error_code> create_exclusive(int dirfd, std::string_view rel, mode_t mode = 0644);

// Flushes the folder that holds `rel` beneath `dirfd` (after a rename in it).
std::expected<void, std::error_code> sync_parent_beneath(int dirfd, std::string_view rel);

// Tests make openat2 answer as a kernel without it does (ENOSYS) or as a
// sandbox that refuses it does (EPERM), to exercise the walk used then.
enum class Openat2Simulation { real, missing, refused };
void simulate_openat2_for_testing(Openat2Simulation simulation);

}  // namespace kel::platform
