#pragma once
// The operating system's lock on an open file or folder (flock): exclusive,
// or shared with other shared holders. It is held while the FileLock lives
// and ends with the process however that ends.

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
  enum class Kind {
    exclusive,  // no other holder at all
    shared,     // other shared holders, no exclusive one
  };
  // Takes the lock on `file`, which the FileLock then owns.
  static std::expected<FileLock, std::error_code> take(UniqueFd file, Wait wait, Kind kind = Kind::exclusive);

  FileLock() = default;

  // The locked file's descriptor, owned by the lock; -1 when it holds none.
  int fd() const { return file_.get(); }

 private:
  explicit FileLock(UniqueFd file) : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace kel::platform
