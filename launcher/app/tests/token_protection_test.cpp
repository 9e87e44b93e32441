/*
 * Seals tokens with a key kept in a file and checks that only the same key opens them. Each test
 * works in its own temporary folder, root_. A protection is built from a list of key stores, here
 * one key file or none: protect makes the key on first use, while unprotect gives back the token,
 * nothing for a sealed text it cannot open, or an unsealed text unchanged.
 */
#include "kel/launcher/token_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using kel::platform::key_file_store;
using kel::launcher::TokenProtection;

namespace {

class TokenProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the Xs, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "kel-token-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  TokenProtection with_key_file(const fs::path& file) const { return TokenProtection({key_file_store(file)}); }
  fs::path root_;
};

TEST_F(TokenProtectionTest, RoundTripThroughANewKeyFile) {
  ::umask(022);
  const fs::path key = root_ / "data" / "kel" / "session.key";
  auto protection = with_key_file(key);
  const std::string token = "tok-\xc3\xa9-0123456789abcdef";

  auto sealed = protection.protect(token);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(sealed->starts_with("kel-protected:v1:key-file:"));
  EXPECT_EQ(sealed->find(token), std::string::npos);
  EXPECT_NE(*protection.protect(token), *sealed) << "each sealing uses a fresh nonce";
  EXPECT_EQ(protection.unprotect(*sealed), token);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Under the umask of 022 set above, default modes would come out as 0644 for the file and 0755
  // for the folder, so the private modes must be asked for explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1)
      << "no temporary key file stays behind";

  // A second launcher reads the same key.
  EXPECT_EQ(with_key_file(key).unprotect(*sealed), token);
}

TEST_F(TokenProtectionTest, TamperedOrForeignTextsAreNeverTokens) {
  auto protection = with_key_file(root_ / "session.key");
  auto sealed = protection.protect("secret-token");
  ASSERT_TRUE(sealed.has_value());
  std::string body = *sealed;

  std::string flipped = body;
  // Base64 ends in at most two padding signs, so the third character from the end is data.
  char& last_data = flipped[flipped.size() - 3];
  last_data = last_data == 'A' ? 'B' : 'A';
  std::string truncated = body.substr(0, body.size() - 8);
  // Keeps the sealed bytes and changes only the store's name in front of them.
  std::string other_store = "kel-protected:v1:secret-service:" + body.substr(body.rfind(':') + 1);
  const std::string cases[] = {flipped, truncated, other_store, "kel-protected:v1:key-file:not base64!",
                               "kel-protected:v1:key-file", "kel-protected:v1:key-file:AAAA"};
  for (const auto& text : cases) EXPECT_EQ(protection.unprotect(text), std::nullopt) << text;

  // Another key (another computer or user) cannot open it either.
  EXPECT_EQ(with_key_file(root_ / "other.key").unprotect(body), std::nullopt);
  // Until now other.key did not exist; protect creates it, so the text is next tried against a
  // real but different key.
  auto other = with_key_file(root_ / "other.key");
  ASSERT_TRUE(other.protect("x").has_value());
  EXPECT_EQ(other.unprotect(body), std::nullopt);
}

TEST_F(TokenProtectionTest, PlainTokensFromBeforeProtectionAreReadAsTheyAre) {
  auto protection = with_key_file(root_ / "session.key");
  for (std::string plain : {"abc123", "", "kel-protected", "eyJhbGciOi.J9.x"})
    EXPECT_EQ(protection.unprotect(plain), plain);
  EXPECT_FALSE(fs::exists(root_ / "session.key")) << "reading makes no key";
}

TEST_F(TokenProtectionTest, AKeyFileOthersCanReadIsNotUsed) {
  const fs::path key = root_ / "session.key";
  auto protection = with_key_file(key);
  auto sealed = protection.protect("secret-token");
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);

  auto again = protection.protect("secret-token");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("not private"), std::string::npos);
  // The file still holds the right key, yet its mode alone rules it out for reading as well.
  EXPECT_EQ(protection.unprotect(*sealed), std::nullopt);

  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // The mode is private again, so the refusal can only come from the length, 16 bytes instead of
  // 32.
  fs::resize_file(key, 16);
  EXPECT_FALSE(protection.protect("secret-token").has_value());
}

TEST_F(TokenProtectionTest, NoKeyMeansTheSaveFailsRatherThanStoringClearText) {
  // The key's folder cannot be made: a file stands in its place.
  { std::ofstream(root_ / "blocker") << "x"; }
  auto protection = with_key_file(root_ / "blocker" / "session.key");
  EXPECT_FALSE(protection.protect("secret-token").has_value());
  EXPECT_FALSE(TokenProtection({}).protect("secret-token").has_value());
}

}  // namespace
