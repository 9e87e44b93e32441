#include "kel/platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace kel::platform {

std::expected<std::uint64_t, std::error_code> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace kel::platform
