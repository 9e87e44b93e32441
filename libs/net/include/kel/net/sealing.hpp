#pragma once
// Sealed frames: ChaCha20-Poly1305 (IETF, 96-bit nonce) under the
// connection's key. The nonce carries the sender's side and the seq; the
// associated data is the frame type and the connection id.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kel/net/datagram.hpp"

namespace kel::net {

// 32 key bytes that are overwritten with zeros when the value goes away.
struct ConnKey {
  std::array<std::uint8_t, 32> bytes{};

  ConnKey() = default;
  explicit ConnKey(const std::array<std::uint8_t, 32>& b) : bytes(b) {}
  ConnKey(const ConnKey&) = default;
  ConnKey& operator=(const ConnKey&) = default;
  ~ConnKey();
};

class FrameCipher {
 public:
  FrameCipher(const ConnKey& key, std::uint8_t own_side);
  std::uint8_t side() const { return side_; }

  // Appends ciphertext (as long as the payload) and then the 16-byte tag.
  void seal(FrameType type, std::uint64_t conn_id, std::uint64_t seq, ByteView payload, Datagram& out) const;
  // body = ciphertext then tag, sealed by the peer (the other side).
  std::optional<std::vector<std::uint8_t>> open(FrameType type, std::uint64_t conn_id, std::uint64_t seq,
                                                ByteView body) const;

 private:
  ConnKey key_;
  std::uint8_t side_;
};

// The AEAD itself (RFC 8439) with a full 12-byte nonce: ciphertext then
// tag appended to out; the opened plaintext, or nothing.
void aead_seal(const ConnKey& key, const std::array<std::uint8_t, 12>& nonce, ByteView aad, ByteView plaintext,
               Datagram& out);
std::optional<std::vector<std::uint8_t>> aead_open(const ConnKey& key, const std::array<std::uint8_t, 12>& nonce,
                                                   ByteView aad, ByteView sealed);

inline void seal_frame(const FrameCipher& cipher, FrameType type, std::uint64_t conn_id, std::uint64_t seq,
                       ByteView payload, Datagram& datagram) {
  cipher.seal(type, conn_id, seq, payload, datagram);
}

inline std::optional<std::vector<std::uint8_t>> open_sealed(const FrameCipher& cipher, FrameType type,
                                                            std::uint64_t conn_id, std::uint64_t seq, ByteView body) {
  return cipher.open(type, conn_id, seq, body);
}

}  // namespace kel::net
