#pragma once
// Where the launcher keeps the per-user key that protects its sign-in token:
// the Secret Service when a keyring is unlocked, else a key file of mode 0600.

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kel::platform {

using SecretKey = std::array<unsigned char, 32>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Names the store inside the protected text.
  virtual std::string_view id() const = 0;
  // The key, made and stored first when there is none yet.
  virtual std::expected<SecretKey, std::string> load_or_create() = 0;
  // The key as stored; never makes one.
  virtual std::expected<SecretKey, std::string> load() = 0;
};

// A key file that must be a regular file of this user with no access for others.
std::shared_ptr<KeyStore> key_file_store(std::filesystem::path key_file);
// The Secret Service's default collection; none when no service answers on the
// session bus or its default collection is locked.
std::shared_ptr<KeyStore> secret_service_store();

}  // namespace kel::platform
