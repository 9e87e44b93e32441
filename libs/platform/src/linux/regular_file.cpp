/*
 * Opens files by path or beneath a directory descriptor, refuses whatever is not a regular file,
 * and reads contents up to a byte limit. Both open functions pass their descriptor through the
 * same check, and both read functions open that way before handing over to read_whole.
 */
#include "kel/platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kel/platform/beneath.hpp"
#include "kel/platform/errno_code.hpp"
#include "kel/platform/fd_io.hpp"

namespace kel::platform {

namespace {

// O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
// then refused; O_NOCTTY: a terminal never becomes ours.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Owns the descriptor while checking it, so an error return does not leave it with the caller.
std::expected<UniqueFd, std::error_code> only_regular(UniqueFd fd) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(IoErrc::not_regular_file));
  // Reads of a regular file never wait anyway; the flag goes for clarity.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Only O_NONBLOCK is removed; the other status flags are written back as they were read.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_code());
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), kOpenFlags); }));
  if (!fd) return std::unexpected(errno_code());
  return only_regular(std::move(fd));
}

std::expected<UniqueFd, std::error_code> open_regular_beneath(int dirfd, std::string_view rel) {
  auto fd = open_beneath(dirfd, rel, kOpenFlags);
  if (!fd) return std::unexpected(fd.error());
  return only_regular(UniqueFd(*fd));
}

// Reads from the descriptor's current offset and leaves it open. A file of exactly `limit` bytes
// is accepted.
std::expected<std::string, std::error_code> read_whole(int fd, std::size_t limit) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code());
  // Refuses an oversized file before any memory is reserved for it. The negative test comes first
  // because the cast would turn such a size into a huge one.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(make_error_code(IoErrc::too_large));
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(errno_code());
    // The end is where read returns 0, not where st_size said, so files that shrink, or that
    // report size 0 as many in /proc do, are still read to their end.
    if (n == 0) return bytes;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) return std::unexpected(make_error_code(IoErrc::too_large));
    // `bytes` never exceeds `limit`, so the subtraction above cannot wrap. With a limit of 100000,
    // a first read of 65536 leaves room for 34464, and one byte more is an error.
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(fd->get(), limit);
}

std::expected<std::string, std::error_code> read_regular_beneath(int dirfd, std::string_view rel, std::size_t limit) {
  auto fd = open_regular_beneath(dirfd, rel);
  if (!fd) return std::unexpected(fd.error());
  return read_whole(fd->get(), limit);
}

}  // namespace kel::platform
