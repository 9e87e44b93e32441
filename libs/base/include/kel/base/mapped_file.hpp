#pragma once
// A read-only view of a whole file, kept valid until released.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace kel {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend std::expected<MappedFile, std::error_code> map_fd(int fd);
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

std::expected<MappedFile, std::error_code> map_file(const std::filesystem::path& path);
// Maps the file behind an open descriptor; the descriptor stays the caller's.
std::expected<MappedFile, std::error_code> map_fd(int fd);

}  // namespace kel
