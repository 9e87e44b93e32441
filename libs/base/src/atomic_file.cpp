#include "kel/base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel/platform/durable.hpp"

namespace kel {

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  const std::filesystem::path parent = target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.refuse_folder_link ? O_NOFOLLOW : 0);
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), flags));
  if (!dir) return std::unexpected(errno_code());

  return write_file_atomically_at(dir.get(), target.filename().string(), bytes, options);
}

std::expected<void, std::error_code> write_file_atomically_at(int dir_fd, std::string_view name,
                                                              std::string_view bytes,
                                                              const AtomicWriteOptions& options) {
  const std::string tmp_name = std::filesystem::path(name).replace_extension("tmp").string();
  {
    // Created anew: an old temporary, or a link put in its place, is removed
    // first, so nothing it points to is truncated or written.
    auto created = platform::create_exclusive(dir_fd, tmp_name, options.mode);
    if (!created) return std::unexpected(created.error());
    UniqueFd file(*created);
    if (auto written = write_all(file.get(), bytes); !written) return written;
    // On the disk before the rename: a crash must not leave an empty file.
    if (auto synced = platform::sync_fd(file.get()); !synced) return synced;
  }
  const std::string target(name);
  if (::renameat(dir_fd, tmp_name.c_str(), dir_fd, target.c_str()) != 0) return std::unexpected(errno_code());
  // The rename itself must survive a crash, or the old file comes back.
  if (auto synced = platform::sync_dir_fd(dir_fd); !synced && options.folder_flush_required) return synced;
  return {};
}

}  // namespace kel
