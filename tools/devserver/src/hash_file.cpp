/*
 * Hashes a file by opening it read-only and passing its descriptor to sha256_fd; if the open
 * fails, its errno is returned as the error.
 */
#include "hash_file.hpp"

#include <fcntl.h>

#include "kel/base/io_error.hpp"
#include "kel/base/read_buffer.hpp"
#include "kel/base/unique_fd.hpp"

namespace kel::devserver {

std::expected<FileDigest, std::error_code> hash_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code());
  thread_local const ReadBuffer buffer(kFileBuffer);
  return sha256_fd(fd.get(), buffer);
}

}  // namespace kel::devserver
