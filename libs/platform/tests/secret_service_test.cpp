// The key in a real Secret Service: a private session bus with
// gnome-keyring, its login keyring unlocked.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <string>

#include "kel/platform/key_store.hpp"
#include "kel/platform/testing/private_keyring.hpp"

using kel::platform::secret_service_store;

namespace {

// Adds to the private keyring a way to write an entry without going through the store, so that
// load() can be given text of the test's choosing.
class SecretServiceTest : public kel::platform::testing::PrivateKeyringTest {
 protected:
  // Puts `text` where the store keeps its key, as another program could.
  static bool store_entry(const std::string& text) {
    // The schema name and the "purpose" attribute together select the entry. Both must match what
    // the store looks up, or load() would not see what is written here.
    SecretSchema* schema = secret_schema_new("dev.kel.Launcher.SessionKey", SECRET_SCHEMA_NONE, "purpose",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    // Storing again under the same attributes replaces the entry, so repeated calls leave one for
    // load() to find. The final nullptr ends the attribute list.
    const bool stored = secret_password_store_sync(schema, SECRET_COLLECTION_DEFAULT, "test entry", text.c_str(),
                                                   nullptr, nullptr, "purpose", "session-key", nullptr);
    secret_schema_unref(schema);
    return stored;
  }
};

TEST_F(SecretServiceTest, TheKeyIsMadeOnceAndFoundAgainByAFreshStore) {
  auto store = wait_for_service();
  ASSERT_NE(store, nullptr) << "the keyring never answered";
  EXPECT_EQ(store->id(), "secret-service");
  EXPECT_FALSE(store->load().has_value()) << "no key before the first use";

  auto made = store->load_or_create();
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(store->load_or_create(), made) << "a key that is there is kept";
  // A second store object has to get the key from the service, not from anything the first one
  // might hold in memory.
  auto again = secret_service_store();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->load(), made);
}

TEST_F(SecretServiceTest, OnlyTheStandardBase64OfThirtyTwoBytesIsAKey) {
  auto store = wait_for_service();
  ASSERT_NE(store, nullptr) << "the keyring never answered";
  const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes
  ASSERT_TRUE(store_entry(zeros + "\n"));
  auto read = store->load();
  ASSERT_TRUE(read.has_value()) << "what follows the key's 44 symbols is not read";
  EXPECT_EQ(*read, kel::platform::SecretKey{});

  // Thirty-two bytes are 256 bits, but 43 symbols carry 258, so the last symbol has two spare bits
  // that must be zero. "B" has the value 1 and sets one of them, which is why the first text is
  // refused although its length and padding are right.
  const std::string damaged[] = {
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=",      // unused bits set
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",      // 31 bytes
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",      // 33 bytes, no padding
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",       // no padding
      "AAAAAAAAAAAAAAAAAAAA!AAAAAAAAAAAAAAAAAAAAAAA=",     // a symbol outside the alphabet
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-A=",     // the URL-safe alphabet
  };
  for (const auto& text : damaged) {
    ASSERT_TRUE(store_entry(text));
    auto key = store->load();
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error(), "the keyring's launcher key is damaged") << text;
  }
}

}  // namespace
