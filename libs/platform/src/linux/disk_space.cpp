/*
 * Reports the bytes still available on the file system that holds a path or an open descriptor.
 */
#include "kel/platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "kel/platform/errno_code.hpp"

namespace kel::platform {

namespace {

std::uint64_t available(const struct statvfs& st) {
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. Widening first avoids overflow where the fields are 32 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace

std::expected<std::uint64_t, std::error_code> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno_code());
  return available(st);
}

std::expected<std::uint64_t, std::error_code> free_disk_space(int fd) {
  struct statvfs st{};
  if (::fstatvfs(fd, &st) != 0) return std::unexpected(errno_code());
  return available(st);
}

}  // namespace kel::platform
