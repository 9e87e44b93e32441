/*
 * Turns a build folder into a sorted, hashed list of files that can be looked up by relative path.
 * index_build walks the folder, hashes what it found in parallel, then adds up the sizes and
 * sorts. Its last check uses find, which depends on that sort. A file that cannot be accepted or
 * hashed fails the whole index.
 */
#include "release_index.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "hash_file.hpp"
#include "kel/base/io_error.hpp"
#include "parallel.hpp"

namespace kel::devserver {

const IndexedFile* IndexedBuild::find(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const IndexedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound stops at the first path not less than the wanted one, so equality must still be
  // checked: with files a and c, looking up b lands on c and gives null.
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::expected<IndexedBuild, std::string> index_build(const CatalogueRelease& release, const CatalogueBuild& build) {
  IndexedBuild out;
  out.release_id = release.id;
  out.game = release.game;
  out.platform = build.platform;
  out.exe = build.exe;
  out.args = build.args;

  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(build.dir, ec), end;
  if (ec) return std::unexpected(fmt::format("release {}: cannot read {}: {}", release.id, build.dir.string(), io_error_text(ec)));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("release {}: cannot read {}: {}", release.id, build.dir.string(), io_error_text(ec)));
    const auto& entry = *it;
    // symlink_status does not follow links, so a link to a regular file is refused below instead
    // of being indexed as its target.
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("release {}: {}: {}", release.id, entry.path().string(), io_error_text(ec)));
    if (std::filesystem::is_directory(status)) continue;
    if (!std::filesystem::is_regular_file(status))
      return std::unexpected(fmt::format("release {}: {} is not a regular file", release.id, entry.path().string()));
    IndexedFile f;
    f.source = entry.path();
    f.path = entry.path().lexically_relative(build.dir).generic_string();
    struct stat st {};
    if (::stat(f.source.c_str(), &st) == 0) f.exec = (st.st_mode & S_IXUSR) != 0;
    out.files.push_back(std::move(f));
  }
  std::vector<std::error_code> errors(out.files.size());
  // Each task writes just its own slots in files and errors, so no lock is needed as long as
  // neither vector is resized here.
  parallel_for(out.files.size(), [&](std::size_t i) {
    auto digest = hash_file(out.files[i].source);
    if (!digest) {
      errors[i] = digest.error();
      return;
    }
    out.files[i].sha256 = digest->sha256;
    out.files[i].size = digest->length;
  });
  // Summing here keeps total_size out of the parallel tasks, and the error reported is the first
  // in walk order.
  for (std::size_t i = 0; i < out.files.size(); ++i) {
    if (errors[i])
      return std::unexpected(fmt::format("release {}: {}: {}", release.id, out.files[i].source.string(), io_error_text(errors[i])));
    out.total_size += out.files[i].size;
  }
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (!out.find(out.exe))
    return std::unexpected(fmt::format("release {} ({}): exe {} is not among its files", release.id, build.platform, out.exe));
  return out;
}

}  // namespace kel::devserver
