#pragma once
// The operating system's exclusive lock on an open file (flock). It is held
// while the FileLock lives and ends with the process however that ends.

#include <expected>
#include <system_error>

#include "kel/platform/unique_fd.hpp"

namespace kel::platform {

class FileLock {
 public:
  enum class Wait {
    until_free,  // wait while another holder has it
    never,       // a lock held elsewhere fails with EWOULDBLOCK
  };
  // Takes the lock on `file`, which the FileLock then owns.
  static std::expected<FileLock, std::error_code> take(UniqueFd file, Wait wait);

  FileLock() = default;

 private:
  explicit FileLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace kel::platform
