#pragma once
// Stale paths that differ from a path of the new release only in letter case
// ("Mods/plugin.so" and "mods/plugin.so"). On a volume that keeps case apart
// they are two files and the stale one goes; on one that folds case (FAT and
// NTFS drives, casefold folders) both names reach one file, the new one, which
// must stay.

#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

#include "kel/install/state.hpp"

namespace kel::install {

class CaseTwins {
 public:
  // The new paths of a journal: its moves' targets and its state's files.
  explicit CaseTwins(const Journal& journal);

  // Whether the stale path `stale`, found beneath the open install folder as
  // `found`, is the very file of a new path that differs from it only in
  // case: the same file by device and inode, or, on a volume that numbers a
  // file anew for each spelling looked up (FUSE file systems without inode
  // numbers of their own), the same entry because one of the two names is
  // not in its folder under its own spelling.
  bool is_new_file(int root_fd, std::string_view stale, const struct stat& found) const;

 private:
  std::unordered_map<std::string, std::string> new_by_lower_;
};

// Whether each segment of `rel` is an entry of its folder, beneath the open
// folder `root_fd`, under exactly this spelling. A lookup on a volume that
// folds case also finds other spellings; a listing shows the one on disk.
bool listed_as_spelled(int root_fd, std::string_view rel);

}  // namespace kel::install
