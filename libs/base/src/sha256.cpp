/*
 * Computes SHA-256 digests of memory, descriptors and files with OpenSSL, and converts them to and
 * from hex text. The digest functions feed a Sha256Hasher through update and take the result from
 * finish. File content is read piece by piece, so memory use does not grow with the file.
 */
#include "kel/base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "kel/base/fd_io.hpp"
#include "kel/base/io_error.hpp"
#include "kel/base/read_buffer.hpp"
#include "kel/base/unique_fd.hpp"

namespace kel {

namespace {
constexpr std::string_view kPrefix = "sha256:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

std::string Sha256::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half of the byte comes first: 0xA7 becomes "a7".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

Sha256 Sha256::of(std::span<const std::byte> data) {
  Sha256Hasher h;
  h.update(data);
  return h.finish();
}

Sha256 Sha256::of(std::string_view data) {
  return of(std::as_bytes(std::span(data.data(), data.size())));
}

std::expected<Sha256, Sha256ParseError> parse_sha256(std::string_view text) {
  // The prefix is optional, and an error reported below carries the text without it.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  if (text.size() != 64) return std::unexpected(Sha256ParseError{std::string(text)});
  Sha256 out;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // Tested before the shift, because -1 marks a character that is not a hex digit. For "3f" the
    // halves are 3 and 15, giving 3 * 16 + 15 = 63.
    if (hi < 0 || lo < 0) return std::unexpected(Sha256ParseError{std::string(text)});
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string fmt_sha256_error(const Sha256ParseError& error) {
  return "not a sha256 hex digest: " + error.text;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() {
  if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
}

// The source is left with a null context, so it may only be destroyed or assigned to before
// further use.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    if (ctx_) EVP_MD_CTX_free(ctx_of(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Hasher::update(std::span<const std::byte> data) { update(data.data(), data.size()); }

void Sha256Hasher::update(const void* data, std::size_t size) {
  if (size) EVP_DigestUpdate(ctx_of(ctx_), data, size);
}

Sha256 Sha256Hasher::finish() {
  Sha256 out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_of(ctx_), out.bytes.data(), &len);
  // Starts a fresh digest, so the same hasher can take new data after finish.
  EVP_DigestInit_ex(ctx_of(ctx_), EVP_sha256(), nullptr);
  return out;
}

std::expected<FileDigest, std::error_code> sha256_fd(int fd) {
  ReadBuffer buffer(kFileBuffer);
  return sha256_fd(fd, buffer);
}

// Hashes from the descriptor's current offset, not from the start of the file, and leaves the
// offset at the end. The buffer's contents are overwritten and its size must not be zero, because
// a read of zero bytes looks like the end of the file.
std::expected<FileDigest, std::error_code> sha256_fd(int fd, const ReadBuffer& buffer) {
  Sha256Hasher hasher;
  std::uint64_t length = 0;
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    // A failed read discards the partial digest and length.
    if (n < 0) return std::unexpected(errno_code());
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    length += static_cast<std::uint64_t>(n);
  }
  return FileDigest{hasher.finish(), length};
}

std::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_code());
  return sha256_fd(fd.get());
}

}  // namespace kel
