/*
 * Lists the regular files below an open folder by recursion, holding one open descriptor per
 * level, and appends them in the order the disk gives. Entries are examined and opened by their
 * raw names relative to the parent's descriptor; the converted text serves the reported path and
 * its rule check. An error ends the whole walk and may leave entries already appended.
 */
#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ustring.h>

#include <cerrno>

#include "kel/install/paths.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel_folder.hpp"

namespace kel::install {

namespace {

// Guards against a folder tree deep enough to exhaust the stack.
constexpr int kMaxDepth = 256;

std::expected<void, std::error_code> walk_fd(UniqueFd fd, const std::string& prefix, bool top, int depth,
                                             std::vector<ListedFile>& out) {
  // The folder the walk starts in has depth 0, so 256 levels below it are still listed and the
  // next one fails the walk.
  if (depth > kMaxDepth) return std::unexpected(errno_code(ELOOP));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return std::unexpected(errno_code());
  // The stream owns the descriptor from here on and closedir closes it; without the release it
  // would be closed twice.
  fd.release();
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  while (true) {
    // readdir returns null both at the end and on an error, so only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return std::unexpected(errno_code());
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (top && name == kKelFolder) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we list
      return std::unexpected(errno_code());
    }
    std::string rel = prefix.empty() ? name_to_text(name) : prefix + "/" + name_to_text(name);
    if (S_ISDIR(st.st_mode)) {
      // A folder swapped for a link since the fstatat makes this open fail, which ends the walk.
      int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(errno_code());
      }
      auto r = walk_fd(UniqueFd(sub), rel, false, depth + 1, out);
      if (!r) return r;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!check_relative_path(rel)) continue;
    out.push_back({std::move(rel), static_cast<std::uint64_t>(st.st_size)});
  }
}

}  // namespace

std::string name_to_text(std::string_view raw) {
  bool ascii = true;
  for (unsigned char c : raw) ascii = ascii && c < 0x80;
  if (ascii) return std::string(raw);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A UTF-8 byte yields at most one UTF-16 unit, and a unit at most three bytes of UTF-8, which
  // sizes both buffers: the two bytes of U+00E9 become one unit, then two bytes in a buffer of
  // four.
  std::u16string wide(raw.size() + 1, u'\0');
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &len16, raw.data(),
                       static_cast<int32_t>(raw.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(raw.size(), '?');
  std::string text(static_cast<std::size_t>(len16) * 3 + 1, '\0');
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(text.data(), static_cast<int32_t>(text.size()), &len8, wide.data(), len16, &status);
  if (U_FAILURE(status)) return std::string(raw.size(), '?');
  text.resize(static_cast<std::size_t>(len8));
  return text;
}

std::expected<void, std::error_code> walk_install_dir(int root_fd, std::string_view dir,
                                                      std::vector<ListedFile>& out) {
  // A descriptor of its own: a listing moves the position of the one it reads.
  const bool top = dir.empty();
  if (top) {
    const int fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_code());
    return walk_fd(UniqueFd(fd), {}, true, 0, out);
  }
  auto fd = platform::open_beneath(root_fd, dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return walk_fd(UniqueFd(*fd), std::string(dir), false, 0, out);
}

}  // namespace kel::install
