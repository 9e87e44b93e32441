// The keyring path of token protection against a real Secret Service: a
// private session bus with gnome-keyring, its login keyring unlocked.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "kel/launcher/token_protection.hpp"
#include "kel/platform/testing/private_keyring.hpp"

namespace fs = std::filesystem;
using kel::launcher::TokenProtection;
using kel::platform::key_file_store;
using kel::platform::secret_service_store;

namespace {

class SecretServiceTest : public kel::platform::testing::PrivateKeyringTest {};

TEST_F(SecretServiceTest, AnUnlockedKeyringHoldsTheKeyAndNoKeyFileIsMade) {
  auto store = wait_for_service();
  ASSERT_NE(store, nullptr) << "the keyring never answered";
  EXPECT_FALSE(store->load().has_value()) << "no key before the first protection";

  const fs::path key_file = root() / "data" / "kel" / "session.key";
  TokenProtection protection({store, key_file_store(key_file)});
  auto sealed = protection.protect("keyring-token");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(sealed->starts_with("kel-protected:v1:secret-service:"));
  EXPECT_EQ(protection.unprotect(*sealed), "keyring-token");
  EXPECT_FALSE(fs::exists(key_file));

  // The same key is found again, also by a fresh store.
  auto again = secret_service_store();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TokenProtection({again}).unprotect(*sealed), "keyring-token");
  // Without the keyring, the text cannot be opened: signed out, never a token.
  EXPECT_EQ(TokenProtection({key_file_store(key_file)}).unprotect(*sealed), std::nullopt);
}

}  // namespace
