// The key in the Secret Service (libsecret), used only while the default
// collection is unlocked: a locked keyring would need a prompt, and a missing
// session bus would make libsecret try to start one.

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

#include "kel/platform/token_protection.hpp"

namespace kel::platform {
namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.kel.Launcher.SessionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

std::string take_error(GError*& error, std::string_view what) {
  std::string text = fmt::format("{}: {}", what, error != nullptr ? error->message : "no answer");
  g_clear_error(&error);
  return text;
}

class SecretServiceStore final : public KeyStore {
 public:
  std::string_view id() const override { return "secret-service"; }

  std::expected<SecretKey, std::string> load() override {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", "session-key", nullptr);
    if (text == nullptr) {
      if (error != nullptr) return std::unexpected(take_error(error, "the keyring did not answer"));
      return std::unexpected(std::string("the keyring holds no launcher key"));
    }
    SecretKey key{};
    std::size_t len = 0;
    const char* end = nullptr;
    std::string_view encoded(text);
    int rc = sodium_base642bin(key.data(), key.size(), encoded.data(), encoded.size(), nullptr, &len, &end,
                               sodium_base64_VARIANT_ORIGINAL);
    secret_password_free(text);
    if (rc != 0 || len != key.size()) return std::unexpected(std::string("the keyring's launcher key is damaged"));
    return key;
  }

  std::expected<SecretKey, std::string> load_or_create() override {
    if (auto key = load()) return key;
    SecretKey key{};
    randombytes_buf(key.data(), key.size());
    char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    sodium_memzero(key.data(), key.size());
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kel launcher sign-in key",
                                                 encoded, nullptr, &error, "purpose", "session-key", nullptr);
    sodium_memzero(encoded, sizeof encoded);
    if (!stored) return std::unexpected(take_error(error, "cannot store the launcher key in the keyring"));
    // Read back what the keyring holds: another launcher may have stored its key first.
    return load();
  }
};

bool default_collection_unlocked() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_clear_error(&error);
  bool unlocked = collection != nullptr && !secret_collection_get_locked(collection);
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(service);
  return unlocked;
}

}  // namespace

std::shared_ptr<KeyStore> secret_service_store() {
  if (!default_collection_unlocked()) return nullptr;
  return std::make_shared<SecretServiceStore>();
}

}  // namespace kel::platform
