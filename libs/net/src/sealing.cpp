/*
 * Seals and opens frames with ChaCha20-Poly1305 from libsodium. Both directions share one key, so
 * the nonce holds the sender's side as well as the sequence number, and the frame type and
 * connection id are authenticated along with the payload.
 */
#include "kel/net/sealing.hpp"

#include <sodium.h>

#include <cstdlib>

namespace kel::net {
namespace {

using Nonce = std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES>;
using Aad = std::array<std::uint8_t, 9>;

static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTagSize);

void ensure_sodium() {
  // The static runs this once, even with several threads. sodium_init returns 1 when already
  // initialised, hence the test for >= 0.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no randomness and no cipher: nothing of the transport can work
}

// Side 1 with seq 258 gives 00 00 00 01, six zero bytes, then 01 02. A sequence number must not be
// used twice with the same key and side, or the nonce repeats.
Nonce make_nonce(std::uint8_t side, std::uint64_t seq) {
  Nonce n{};
  n[3] = side;
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return n;
}

Aad make_aad(FrameType type, std::uint64_t conn_id) {
  Aad a{};
  a[0] = static_cast<std::uint8_t>(type);
  for (int i = 0; i < 8; ++i) a[1 + i] = static_cast<std::uint8_t>(conn_id >> (56 - 8 * i));
  return a;
}

}  // namespace

// sodium_memzero is used because a plain memset before destruction may be optimised away.
ConnKey::~ConnKey() { sodium_memzero(bytes.data(), bytes.size()); }

FrameCipher::FrameCipher(const ConnKey& key, std::uint8_t own_side) : key_(key), side_(own_side) { ensure_sodium(); }

// Appends ciphertext and then tag to out, so 100 bytes add 116. The resize may move out's storage,
// so plaintext and aad must not point into it.
void aead_seal(const ConnKey& key, const Nonce& nonce, ByteView aad, ByteView plaintext, Datagram& out) {
  ensure_sodium();
  std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data() + at, out.data() + at + plaintext.size(), nullptr,
                                                     plaintext.data(), plaintext.size(), aad.data(), aad.size(),
                                                     nullptr, nonce.data(), key.bytes.data());
}

std::optional<std::vector<std::uint8_t>> aead_open(const ConnKey& key, const Nonce& nonce, ByteView aad,
                                                   ByteView sealed) {
  ensure_sodium();
  // Exactly 16 bytes is a bare tag and opens to an empty vector, which differs from the nullopt of
  // a failed check.
  if (sealed.size() < kTagSize) return std::nullopt;
  std::size_t text_len = sealed.size() - kTagSize;
  std::vector<std::uint8_t> plain(text_len);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed.data(), text_len,
                                                         sealed.data() + text_len, aad.data(), aad.size(),
                                                         nonce.data(), key.bytes.data()) != 0)
    return std::nullopt;
  return plain;
}

void FrameCipher::seal(FrameType type, std::uint64_t conn_id, std::uint64_t seq, ByteView payload,
                       Datagram& out) const {
  Aad aad = make_aad(type, conn_id);
  aead_seal(key_, make_nonce(side_, seq), aad, payload, out);
}

std::optional<std::vector<std::uint8_t>> FrameCipher::open(FrameType type, std::uint64_t conn_id, std::uint64_t seq,
                                                           ByteView body) const {
  Aad aad = make_aad(type, conn_id);
  // The peer sealed with its own side, so 0 opens with 1 and 1 with 0.
  return aead_open(key_, make_nonce(static_cast<std::uint8_t>(1 - side_), seq), aad, body);
}

}  // namespace kel::net
