/*
 * Checks how a signed-in session is kept in session.json: what a save writes, which files count as
 * signed in, and what stays on disk after a failure. Data goes in through save_session, which
 * protects the token with a key file, or as hand-made JSON from session_text, and comes back
 * through Fixture::load. A load that expects a protected token needs an earlier save with the same
 * key. A load that cannot use the file gives nullopt and leaves the file in place. Tests share no
 * state, since each Fixture has its own temporary folder.
 */
#include "state/session.hpp"

#include <gtest/gtest.h>

#include "kel/testing/fifo.hpp"
#include "kel/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kel::launcher;
using kel::User;
using kel::platform::key_file_store;
using kel::launcher::TokenProtection;
using kel::test_support::finishes_despite_fifo;
using kel::test_support::make_fifo;
using kel::test_support::read_file;
using kel::test_support::TempDir;
using kel::test_support::write_file;

namespace {

constexpr std::string_view kServer = "https://games.example.test";

// Members are initialised in this order, so temp has to come first: config and the key path are
// built from it, and file is built from config.
struct Fixture {
  TempDir temp;
  fs::path config = temp / "config";
  fs::path file = config / "session.json";
  TokenProtection protection{{key_file_store(temp / "data" / "session.key")}};
  // The quotes and the accented letter in the display name make the round trip cover JSON escaping
  // and UTF-8.
  Session session{std::string(kServer), "tok-123", User{42, "ana", "Ana \"A\" L\u00f3pez", false}};

  std::optional<Session> load() const { return load_session(config, kServer, protection); }
};

// Splices the parts in without escaping, so server and token must need none. The user part is raw
// JSON, which lets a case leave out a field or give a bad value.
std::string session_text(std::string_view server, std::string_view token, std::string_view user) {
  return "{\"server\": \"" + std::string(server) + "\", \"token\": \"" + std::string(token) +
         "\", \"user\": " + std::string(user) + "}";
}

constexpr std::string_view kUser = R"({"id": 42, "username": "ana", "display_name": "Ana", "is_admin": true})";

TEST(SaveSession, WritesThePrettyFileWithTheTokenProtected) {
  Fixture f;
  ASSERT_TRUE(save_session(f.session, f.config, f.protection).has_value());
  const std::string text = read_file(f.file);
  const std::string head = "{\n  \"server\": \"https://games.example.test\",\n  \"token\": \"kel-protected:v1:key-file:";
  ASSERT_TRUE(text.starts_with(head)) << text;
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  // Only the text before and after the protected token is fixed. The file ends at the closing
  // brace, with no newline.
  const std::string tail =
      "\",\n  \"user\": {\n    \"id\": 42,\n    \"username\": \"ana\",\n"
      "    \"display_name\": \"Ana \\\"A\\\" L\u00f3pez\",\n    \"is_admin\": false\n  }\n}";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_FALSE(fs::exists(f.config / "session.tmp"));
  EXPECT_EQ(f.load(), f.session);
}

// What a game or another program can put in place of the file: a FIFO with
// no writer, a link to an endless device, a file far too large. Each is a
// file that cannot be read: signed out, at once, and the file stays.
TEST(LoadSession, AnOddFileInPlaceOfTheSessionMeansSignedOutAtOnce) {
  Fixture f;
  fs::create_directories(f.config);
  ASSERT_TRUE(make_fifo(f.file));
  auto load = [&] { EXPECT_EQ(f.load(), std::nullopt); };
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open in the load
  // would hang here.
  ASSERT_TRUE(finishes_despite_fifo(f.file, load));
  EXPECT_TRUE(fs::is_fifo(f.file));

  fs::remove(f.file);
  // Reading this device never reaches an end, so a load that reads until end of file would not
  // return.
  fs::create_symlink("/dev/zero", f.file);
  EXPECT_EQ(f.load(), std::nullopt);

  // A valid session padded past the bound with white space.
  ASSERT_TRUE(save_session(f.session, f.config, f.protection).has_value());
  // Shows that the save replaced the link with a real file, and that the file is good before the
  // padding is added.
  ASSERT_EQ(f.load(), f.session);
  // Adds 4 << 20 = 4194304 spaces. White space after the value is valid JSON, so only the size can
  // be the cause of the refusal.
  write_file(f.file, read_file(f.file) + std::string(4 << 20, ' '));
  EXPECT_EQ(f.load(), std::nullopt);
}

TEST(SaveSession, ATokenThatCannotBeProtectedIsNeverStored) {
  Fixture f;
  write_file(f.temp / "blocked", "x");
  // The key's parent is a regular file, so no key can be created there, not even when the tests
  // run as root.
  TokenProtection no_key({key_file_store(f.temp / "blocked" / "session.key")});
  ASSERT_FALSE(save_session(f.session, f.config, no_key).has_value());
  EXPECT_FALSE(fs::exists(f.file));
  // With no key store at all the save must fail too, not fall back to writing the token as plain
  // text.
  EXPECT_FALSE(save_session(f.session, f.config, TokenProtection({})).has_value());
  EXPECT_FALSE(fs::exists(f.file));
}

TEST(SaveSession, NoneDeletesTheFileAndAMissingFileOrFolderIsFine) {
  Fixture f;
  ASSERT_TRUE(save_session(f.session, f.config, f.protection).has_value());
  ASSERT_TRUE(save_session(std::nullopt, f.config, f.protection).has_value());
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_TRUE(fs::is_directory(f.config));
  // Signing out twice succeeds, because the file being gone is already the wanted result.
  EXPECT_TRUE(save_session(std::nullopt, f.config, f.protection).has_value());
  EXPECT_TRUE(save_session(std::nullopt, f.temp / "never-made", f.protection).has_value());
  EXPECT_FALSE(fs::exists(f.temp / "never-made"));
}

TEST(LoadSession, AcceptsOnlyUsableFilesOfTheBuiltInServer) {
  struct Case {
    const char* name;
    std::string bytes;
    bool signed_in;
  };
  // The server is compared as exact text, so a trailing slash or a capital letter is enough to
  // refuse the file. The array form gives the fields by position and may stop before is_admin. The
  // refused id 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"plain_token", session_text(kServer, "legacy-token", kUser), true},
      {"no_is_admin", session_text(kServer, "t", R"({"id": 1, "username": "u", "display_name": "U"})"), true},
      {"array_form", R"(["https://games.example.test", "t", [1, "u", "U"]])", true},
      {"extra_members", R"({"z": 1, "server": "https://games.example.test", "token": "t", "user": )" +
                            std::string(kUser) + "}",
       true},
      {"trailing_slash", session_text("https://games.example.test/", "t", kUser), false},
      {"other_case", session_text("https://Games.example.test", "t", kUser), false},
      {"no_display_name", session_text(kServer, "t", R"({"id": 1, "username": "u"})"), false},
      {"no_token", R"({"server": "https://games.example.test", "user": )" + std::string(kUser) + "}", false},
      {"text_after", session_text(kServer, "t", kUser) + " x", false},
      {"duplicate_key", R"({"server": "https://games.example.test", "token": "t", "token": "u", "user": )" +
                            std::string(kUser) + "}",
       false},
      {"id_too_large", session_text(kServer, "t", R"({"id": 9223372036854775808, "username": "u", "display_name": "U"})"),
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_file(f.file, c.bytes);
    auto loaded = f.load();
    EXPECT_EQ(loaded.has_value(), c.signed_in) << c.name;
    // This holds for accepted files as well: loading a plain token does not rewrite it in
    // protected form.
    EXPECT_EQ(read_file(f.file), c.bytes) << c.name << ": the file stays as it was";
  }
  Fixture f;
  write_file(f.file, session_text(kServer, "legacy-token", kUser));
  auto legacy = f.load();
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->token, "legacy-token");
  EXPECT_EQ(legacy->user, (User{42, "ana", "Ana", true}));
}

TEST(LoadSession, AProtectedTokenThatCannotBeOpenedMeansSignedOut) {
  Fixture f;
  ASSERT_TRUE(save_session(f.session, f.config, f.protection).has_value());
  // Another user's or computer's key.
  TokenProtection other({key_file_store(f.temp / "other.key")});
  // The store is of the same kind as the one that saved the token, so only the key differs.
  EXPECT_EQ(load_session(f.config, kServer, other), std::nullopt);
  // The key is gone.
  fs::remove(f.temp / "data" / "session.key");
  EXPECT_EQ(f.load(), std::nullopt);
  // A token that cannot be opened is not a sign-out: only saving nullopt deletes the file.
  EXPECT_TRUE(fs::exists(f.file));
}

TEST(LoadSession, NoFileMeansSignedOutAndCreatesNothing) {
  Fixture f;
  EXPECT_EQ(f.load(), std::nullopt);
  EXPECT_FALSE(fs::exists(f.config));
  // A load must not create a key; the key folder first appears with a save.
  EXPECT_FALSE(fs::exists(f.temp / "data"));
}

}  // namespace
