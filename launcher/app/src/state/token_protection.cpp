/*
 * Seals the sign-in token with ChaCha20-Poly1305 under a key from a KeyStore and opens it again.
 * protect() writes the prefix, the store's id, a colon and the base64 of nonce, ciphertext and
 * tag; unprotect() takes that text apart and uses the id to find the store to ask for the key. The
 * stores stand in order of preference: the first one seals, but whichever has the written id
 * opens.
 */
#include "kel/launcher/token_protection.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "state/base64.hpp"
#include "kel/base/utf8.hpp"

namespace kel::launcher {

using platform::KeyStore;

namespace {

// Were this changed, values sealed earlier would no longer be recognised, and unprotect() would
// return them as if they were plain tokens.
constexpr std::string_view kPrefix = "kel-protected:v1:";
// Authenticated but not stored: sealing and opening must pass the same bytes, or the tag check
// fails.
constexpr std::string_view kAssociated = "kel session token";
constexpr std::size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

TokenProtection::TokenProtection(std::vector<std::shared_ptr<KeyStore>> stores) : stores_(std::move(stores)) {
  if (sodium_init() < 0) stores_.clear();  // no crypto, no protection
}

TokenProtection TokenProtection::for_user(const std::filesystem::path& data_dir) {
  std::vector<std::shared_ptr<KeyStore>> stores;
  if (auto service = platform::secret_service_store()) stores.push_back(std::move(service));
  // Added even when the secret service is there, so a token sealed under the key file still opens
  // after a service appears.
  stores.push_back(platform::key_file_store(data_dir / "session.key"));
  return TokenProtection(std::move(stores));
}

bool TokenProtection::is_protected(std::string_view stored) { return stored.starts_with(kPrefix); }

std::expected<std::string, std::string> TokenProtection::protect(std::string_view token) const {
  if (stores_.empty()) return std::unexpected(std::string("no key is available to protect the sign-in token"));
  KeyStore& store = *stores_.front();
  auto key = store.load_or_create();
  if (!key) return std::unexpected(key.error());

  // Nonce, ciphertext and tag share one buffer: a token of 5 bytes takes 12 + 5 + 16 = 33.
  std::vector<unsigned char> sealed(kNonce + token.size() + kTag);
  // Drawn anew for each call, because reusing a nonce under the same key breaks this cipher.
  randombytes_buf(sealed.data(), kNonce);
  unsigned long long sealed_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data() + kNonce, &sealed_len, bytes(token), token.size(),
                                            bytes(kAssociated), kAssociated.size(), nullptr, sealed.data(),
                                            key->data());
  sodium_memzero(key->data(), key->size());
  sealed.resize(kNonce + sealed_len);
  return fmt::format("{}{}:{}", kPrefix, store.id(), encode_base64(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())));
}

std::optional<std::string> TokenProtection::unprotect(std::string_view stored) const {
  if (!is_protected(stored)) return std::string(stored);
  std::string_view rest = stored.substr(kPrefix.size());
  // The first colon ends the id, so a store's id must not contain one.
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, colon);
  auto sealed = decode_base64(rest.substr(colon + 1));
  // Also keeps the size subtraction below from wrapping; exactly nonce plus tag is an empty token.
  if (!sealed || sealed->size() < kNonce + kTag) return std::nullopt;

  for (const auto& store : stores_) {
    if (store->id() != id) continue;
    auto key = store->load();
    if (!key) return std::nullopt;
    std::string token(sealed->size() - kNonce - kTag, '\0');
    unsigned long long len = 0;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(token.data()), &len, nullptr, bytes(*sealed) + kNonce,
        sealed->size() - kNonce, bytes(kAssociated), kAssociated.size(), bytes(*sealed), key->data());
    sodium_memzero(key->data(), key->size());
    if (rc != 0) return std::nullopt;
    token.resize(len);
    if (!is_valid_utf8(token)) return std::nullopt;
    return token;
  }
  return std::nullopt;
}

}  // namespace kel::launcher
