#pragma once
// Protection of the sign-in token for storage in session.json: the token is
// sealed with ChaCha20-Poly1305 under a per-user key. The key lives in the
// Secret Service when a keyring is unlocked, else in a key file of mode 0600
// in the data folder. There is no clear-text fallback: when no key can be had,
// protecting fails.
//
// Protected text: "kel-protected:v1:<key store id>:<base64 of nonce and sealed bytes>".
// Any other stored text is a token from before protection and is read as it is.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/platform/key_store.hpp"

namespace kel::launcher {

class TokenProtection {
 public:
  // The first store protects; every store can unprotect what it protected.
  explicit TokenProtection(std::vector<std::shared_ptr<platform::KeyStore>> stores);
  // Secret Service when available, else "session.key" in the data folder.
  static TokenProtection for_user(const std::filesystem::path& data_dir);

  std::expected<std::string, std::string> protect(std::string_view token) const;
  // The token; for a text in the protected form that cannot be opened (other
  // key, tampered, key gone), none: such a text is never a token.
  std::optional<std::string> unprotect(std::string_view stored) const;

  static bool is_protected(std::string_view stored);

 private:
  std::vector<std::shared_ptr<platform::KeyStore>> stores_;
};

}  // namespace kel::launcher
