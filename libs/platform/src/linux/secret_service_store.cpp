// The key in the Secret Service (libsecret), used only while the default
// collection is unlocked: a locked keyring would need a prompt, and a missing
// session bus would make libsecret try to start one.

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kel/platform/key_store.hpp"
#include "random_bytes.hpp"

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

// The keyring holds the key as the standard base64 of its bytes with padding
// (44 symbols); what follows them is not read.
std::optional<SecretKey> decode_key(std::string_view text) {
  constexpr std::size_t kSymbols = 44;
  if (text.size() < kSymbols) return std::nullopt;
  std::string symbols(text.substr(0, kSymbols));
  gsize length = 0;
  guchar* decoded = g_base64_decode(symbols.c_str(), &length);
  // glib passes over symbols outside the alphabet and unused bits: only a
  // text that encodes back to itself is the key.
  gchar* again = g_base64_encode(decoded, length);
  std::optional<SecretKey> key;
  if (length == SecretKey{}.size() && symbols == again) {
    key.emplace();
    std::memcpy(key->data(), decoded, key->size());
  }
  explicit_bzero(symbols.data(), symbols.size());
  explicit_bzero(decoded, length);
  explicit_bzero(again, std::strlen(again));
  g_free(decoded);
  g_free(again);
  return key;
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
    auto key = decode_key(text);
    secret_password_free(text);
    if (!key) return std::unexpected(std::string("the keyring's launcher key is damaged"));
    return *key;
  }

  std::expected<SecretKey, std::string> load_or_create() override {
    if (auto key = load()) return key;
    SecretKey key{};
    if (auto drawn = detail::random_bytes(key); !drawn)
      return std::unexpected(fmt::format("cannot make a launcher key: {}", drawn.error().message()));
    gchar* encoded = g_base64_encode(key.data(), key.size());
    explicit_bzero(key.data(), key.size());
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Kel launcher sign-in key",
                                                 encoded, nullptr, &error, "purpose", "session-key", nullptr);
    explicit_bzero(encoded, std::strlen(encoded));
    g_free(encoded);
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
