/*
 * Decides whether a stale path, through case folding, reaches a file of the new release. The
 * constructor indexes new paths by their lower-cased spelling, and is_new_file looks the stale
 * path up there. A shared device and inode settles it; otherwise the folder listings decide.
 */
#include "case_twins.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "kel/install/paths.hpp"
#include "kel/platform/beneath.hpp"

namespace kel::install {

namespace {

// Whether the open folder `dir_fd` holds an entry named exactly `name`; the
// descriptor stays the caller's.
bool holds_entry(int dir_fd, std::string_view name) {
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  // On success the stream owns the duplicate and closedir closes it; on failure it must be closed
  // here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool listed_as_spelled(int root_fd, std::string_view rel) {
  std::size_t start = 0;
  while (true) {
    // For "Mods/plugin.so" the first pass looks for "Mods" in the root; the second, with start at
    // 5, opens "Mods" and looks for "plugin.so".
    const std::size_t slash = rel.find('/', start);
    const std::string_view segment = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    bool listed = false;
    if (start == 0) {
      listed = holds_entry(root_fd, segment);
    } else if (auto folder = platform::open_beneath(root_fd, rel.substr(0, start - 1), O_RDONLY | O_DIRECTORY)) {
      listed = holds_entry(*folder, segment);
      ::close(*folder);
    }
    // A folder that cannot be opened also ends here, as not listed.
    if (!listed) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

CaseTwins::CaseTwins(const Journal& journal) {
  for (const auto& move : journal.moves) new_by_lower_.try_emplace(unicode_lower(move.to), move.to);
  for (const auto& file : journal.state.files) new_by_lower_.try_emplace(unicode_lower(file.path), file.path);
}

bool CaseTwins::is_new_file(int root_fd, std::string_view stale, const struct stat& found) const {
  auto twin = new_by_lower_.find(unicode_lower(stale));
  if (twin == new_by_lower_.end()) return false;
  if (twin->second == stale) return true;  // named new as well: never deleted
  auto placed = platform::stat_beneath(root_fd, twin->second);
  // Without a file found at the new path, the stale one counts as separate and remove_stale_files
  // deletes it.
  if (!placed) return false;
  if (placed->st_dev == found.st_dev && placed->st_ino == found.st_ino) return true;
  // Differing inode numbers prove two files only when both spellings are listed. If the disk lists
  // just "mods/plugin.so", stale "Mods/plugin.so" fails at "Mods" and the file stays; an
  // unreadable folder likewise keeps it.
  return !(listed_as_spelled(root_fd, stale) && listed_as_spelled(root_fd, twin->second));
}

}  // namespace kel::install
