/*
 * Maps a whole file read-only into memory and unmaps it when the owning object goes away. map_file
 * opens a path and passes the descriptor to map_fd, which takes the length from fstat. Ownership
 * moves with the object, and a null data_ marks one with nothing to unmap.
 */
#include "kel/base/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "kel/base/io_error.hpp"
#include "kel/base/unique_fd.hpp"

namespace kel {

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check a self-move would unmap the very view it is meant to keep.
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::expected<MappedFile, std::error_code> map_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code());
  MappedFile out;
  // mmap rejects a length of zero, so this must return before the call.
  if (st.st_size == 0) return out;  // an empty file maps to an empty view
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_code());
  out.data_ = p;
  out.size_ = static_cast<std::size_t>(st.st_size);
  return out;
}

std::expected<MappedFile, std::error_code> map_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code());
  return map_fd(fd.get());  // the mapping keeps its own reference to the file
}

}  // namespace kel
