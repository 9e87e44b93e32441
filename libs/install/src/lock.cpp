#include "lock.hpp"

#include <fcntl.h>

#include "kel/base/unique_fd.hpp"
#include "kel/platform/beneath.hpp"
#include "kel_folder.hpp"

namespace kel::install {

namespace {

class LockCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kel-install-lock"; }
  std::string message(int code) const override {
    switch (static_cast<LockErrc>(code)) {
      case LockErrc::busy: return "another launcher is working in this install folder";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& lock_category() {
  static const LockCategory category;
  return category;
}

std::expected<InstallLock, std::error_code> lock_install_dir(const std::filesystem::path& root) {
  auto dir = platform::open_dir(root);
  if (!dir) return std::unexpected(dir.error());
  UniqueFd dir_fd(*dir);
  if (auto made = platform::make_dirs_beneath(dir_fd.get(), kKelFolder); !made) return std::unexpected(made.error());
  auto fd = platform::open_beneath(dir_fd.get(), kLockFile, O_RDWR | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto lock = platform::FileLock::take(UniqueFd(*fd), platform::FileLock::Wait::never);
  if (!lock && lock.error() == std::errc::operation_would_block) return std::unexpected(make_error_code(LockErrc::busy));
  return lock;
}

}  // namespace kel::install
