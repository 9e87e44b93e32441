#pragma once
// Replacing a small file as a whole: the launcher's settings and session,
// and an install folder's state and journal.
//
// The new bytes go to a sibling whose extension is replaced by "tmp"
// ("state.json" gives "state.tmp"), are put on the disk, and are then renamed
// over the target; the folder is flushed after the rename so the new entry
// survives a crash. The target holds its old or its complete new content,
// never a mix; a failed write leaves the target untouched and at most the
// temporary behind, which the next write replaces.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kel {

struct AtomicWriteOptions {
  // Mode of the new file (before the umask).
  mode_t mode = 0644;
  // The target's folder must not be a symbolic link: a planted link must not
  // carry the write elsewhere.
  bool refuse_folder_link = false;
  // A folder flush that fails fails the write; otherwise it is left, since
  // the content itself is already on the disk.
  bool folder_flush_required = false;
};

// Creates the target's folder and its missing ancestors, then writes, flushes
// and renames. Errors are those of the step that failed.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});

// The same in the open folder `dir_fd`, under `name` (one name, no "/"): the
// file lands in the folder opened, whatever its path names by then.
// (`refuse_folder_link` has nothing to refuse here.)
std::expected<void, std::error_code> write_file_atomically_at(int dir_fd, std::string_view name,
                                                              std::string_view bytes,
                                                              const AtomicWriteOptions& options = {});

}  // namespace kel
