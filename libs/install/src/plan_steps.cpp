/*
 * Works out what an install has to do, and changes nothing on the disk. trusted_files compares a
 * file list with the open folder; its result can be narrowed by usable_files and then tells
 * needed_files what is still to be placed. From those files come the moves and the disk space,
 * while stale_paths finds what the new list no longer has. check_manifest refuses a list whose
 * files could not all be placed together.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kel/install/driver.hpp"
#include "kel/install/paths.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"

namespace kel::install {

namespace {

// "a/b/c.pak" gives "a" and "a/b"; a path without a slash gives nothing.
std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

}  // namespace

// The digest is copied from the list, not computed: a path counts when a regular file of the
// listed size stands there. The contents are not read.
FileDigests trusted_files(const std::vector<FileEntry>& files, int root_fd) {
  FileDigests out;
  for (const auto& f : files) {
    // A path that breaks the rules is left out before it is looked up on the disk.
    if (!check_relative_path(f.path)) continue;
    auto st = platform::stat_beneath(root_fd, f.path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (static_cast<std::uint64_t>(st->st_size) == f.size) out[f.path] = f.sha256;
  }
  return out;
}

// Excludes by content, so every path with an excluded digest drops out and counts as needed again.
FileDigests usable_files(const FileDigests& good, const std::set<Sha256>& excluded) {
  FileDigests out;
  for (const auto& [path, digest] : good) {
    if (!excluded.contains(digest)) out.emplace(path, digest);
  }
  return out;
}

bool file_needed(const FileDigests& have, const FileEntry& file) {
  auto it = have.find(file.path);
  return it == have.end() || it->second != file.sha256;
}

namespace {

class SaturatingSum {
 public:
  void add(std::uint64_t bytes) {
    // On overflow the builtin has already stored the wrapped sum, so it is overwritten. A wrapped
    // total would look small and could pass for enough space.
    if (__builtin_add_overflow(sum_, bytes, &sum_)) sum_ = UINT64_MAX;
  }
  std::uint64_t sum() const { return sum_; }

 private:
  std::uint64_t sum_ = 0;
};

}  // namespace

// An object of 100 bytes, stored as 40 and needed at three paths, takes 100 + 40 for the download
// and 2 * 100 for the extra copies: 340. An object in copied adds its size once, if a needed file
// uses it.
std::uint64_t space_needed(const std::vector<PlanItem>& downloads, const std::vector<Sha256>& copied,
                           const std::vector<FileEntry>& needed) {
  SaturatingSum need;
  for (const auto& item : downloads) {
    need.add(item.size);
    need.add(item.stored_size);
  }
  std::unordered_map<Sha256, std::uint64_t> size_of;
  std::unordered_map<Sha256, std::size_t> uses;
  for (const auto& f : needed) {
    size_of.emplace(f.sha256, f.size);
    ++uses[f.sha256];
  }
  for (const auto& digest : copied) {
    if (auto it = size_of.find(digest); it != size_of.end()) need.add(it->second);
  }
  // Every use of an object but its last is a copy that the commit writes.
  for (const auto& [digest, count] : uses) {
    for (std::size_t copy = 1; copy < count; ++copy) need.add(size_of[digest]);
  }
  return need.sum();
}

std::vector<FileEntry> needed_files(const FileDigests& have, const std::vector<FileEntry>& files) {
  std::vector<FileEntry> out;
  for (const auto& f : files) {
    if (file_needed(have, f)) out.push_back(f);
  }
  return out;
}

std::vector<Move> moves_for(const std::vector<FileEntry>& needed) {
  std::vector<Move> moves;
  moves.reserve(needed.size());
  std::unordered_map<Sha256, std::size_t> last_of;
  for (std::size_t i = 0; i < needed.size(); ++i) {
    moves.push_back(Move{needed[i].sha256, needed[i].path, needed[i].exec, false});
    // Later uses overwrite earlier ones. For digests A, B, A this leaves A at 2 and B at 1, so
    // moves 1 and 2 are marked last. The marks hold only while the moves keep this order.
    last_of[needed[i].sha256] = i;
  }
  for (const auto& [digest, index] : last_of) moves[index].last = true;
  return moves;
}

// Compares paths only: a file whose contents changed is not stale, since its path is still in use.
std::vector<std::string> stale_paths(const std::vector<FileEntry>& previous, const std::vector<FileEntry>& files) {
  std::unordered_set<std::string_view> current;
  for (const auto& f : files) current.insert(f.path);
  std::vector<std::string> out;
  for (const auto& f : previous) {
    if (!current.contains(f.path)) out.push_back(f.path);
  }
  return out;
}

std::expected<void, std::string> check_manifest(const PlatformManifest& manifest) {
  for (const auto& f : manifest.files) {
    if (auto ok = check_manifest_path(f.path); !ok) return std::unexpected(fmt_path_error(ok.error()));
  }
  std::vector<std::string_view> paths;
  paths.reserve(manifest.files.size());
  for (const auto& f : manifest.files) paths.push_back(f.path);
  if (auto ok = check_case_collisions(paths); !ok) return std::unexpected(fmt_path_error(ok.error()));

  // One path may not name two contents, and a file may not also be a folder
  // of another file: no commit could place both.
  std::unordered_map<std::string_view, const FileEntry*> by_path;
  std::unordered_map<std::string, std::string_view> lower_files;
  for (const auto& f : manifest.files) {
    auto [it, fresh] = by_path.emplace(f.path, &f);
    // A repeated entry with the same digest and size is accepted.
    if (!fresh && (it->second->sha256 != f.sha256 || it->second->size != f.size)) {
      return std::unexpected(fmt::format("{} is listed twice with different contents", f.path));
    }
    lower_files.emplace(unicode_lower(f.path), f.path);
  }
  // A second pass, because a file may be listed after the paths that use its name as a folder.
  // Both sides are lower-cased, so the file "Data" clashes with "data/a.pak", whose ancestor is
  // "data".
  for (const auto& f : manifest.files) {
    for (const auto& folder : ancestors(f.path)) {
      if (auto it = lower_files.find(unicode_lower(folder)); it != lower_files.end()) {
        return std::unexpected(fmt::format("{} is both a file and a folder of {}", it->second, f.path));
      }
    }
  }

  // The exe must match a listed path byte for byte, case included. An empty file list fails here.
  bool exe_listed = std::any_of(manifest.files.begin(), manifest.files.end(),
                                [&](const FileEntry& f) { return f.path == manifest.exe; });
  if (!exe_listed) return std::unexpected(fmt::format("exe {} is not in the manifest", manifest.exe));
  return {};
}

}  // namespace kel::install
