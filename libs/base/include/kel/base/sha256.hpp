#pragma once
// SHA-256 digests: the value, its one text form, whole-file hashing, a
// read-only file mapping, and a writer that hashes what it writes.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace kel {

struct Sha256 {
  std::array<std::uint8_t, 32> bytes{};

  friend bool operator==(const Sha256&, const Sha256&) = default;
  friend auto operator<=>(const Sha256&, const Sha256&) = default;

  // 64 lower-case hexadecimal digits.
  std::string hex() const;
  // SHA-256 of the given bytes in one go.
  static Sha256 of(std::span<const std::byte> data);
  static Sha256 of(std::string_view data);
};

struct Sha256ParseError {
  std::string text;  // what remained after the "sha256:" prefix was dropped
};

std::expected<Sha256, Sha256ParseError> parse_sha256(std::string_view text);
std::string fmt_sha256_error(const Sha256ParseError& error);

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::byte> data);
  void update(const void* data, std::size_t size);
  // Finishes the digest; the hasher starts over afterwards.
  Sha256 finish();

 private:
  void* ctx_;  // EVP_MD_CTX*
};

struct FileDigest {
  Sha256 sha256;
  std::uint64_t length = 0;  // bytes read, not the size the file system reports
};

class ReadBuffer;

// Reads the whole file through one buffer of kFileBuffer bytes.
inline constexpr std::size_t kFileBuffer = 1 << 20;
std::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path);
// Same, over a file descriptor already open for reading (read from its current offset).
std::expected<FileDigest, std::error_code> sha256_fd(int fd);
// Same, through the caller's buffer: one that hashes many files keeps one
// buffer, so that none is allocated and released per file.
std::expected<FileDigest, std::error_code> sha256_fd(int fd, const ReadBuffer& buffer);

}  // namespace kel

template <>
struct std::hash<kel::Sha256> {
  std::size_t operator()(const kel::Sha256& d) const noexcept {
    std::size_t h;
    static_assert(sizeof(h) <= sizeof(d.bytes));
    __builtin_memcpy(&h, d.bytes.data(), sizeof(h));
    return h;
  }
};
