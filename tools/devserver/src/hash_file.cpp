#include "hash_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"

namespace kel::devserver {

std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code());
  thread_local std::vector<char> buffer(1 << 20);
  Sha256Hasher hasher;
  FileDigest out;
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n < 0) return std::unexpected(errno_code());
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    out.length += static_cast<std::uint64_t>(n);
  }
  out.sha256 = hasher.finish();
  return out;
}

}  // namespace kel::devserver
