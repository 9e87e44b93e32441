// Every endpoint against the demo catalogue, read by the launcher's own client.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "test_support.hpp"

namespace kel::devserver::test {
namespace {

// The pointer leads into the given library, so that has to outlive it. Null means no game has this
// id, which the tests assert on before they use the result.
const LibraryGame* find_game(const Library& library, const std::string& id) {
  for (const auto& g : library.games)
    if (g.id == id) return &g;
  return nullptr;
}

// Follows one account from a refused request to sign-out on a single server. The steps build on
// each other: the token from the sign-in serves the requests up to the logout.
TEST(ApiEndpoints, SignInLibraryDetailMediaAndSignOut) {
  auto server = start_server();
  // No token is given, so the first library request has to fail as Unauthorized.
  ApiClient anonymous = new_api_client(server.base_url(), std::nullopt);
  auto refused = fetch_library(anonymous);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<ApiError::Unauthorized>(refused.error().kind)) << fmt_api_error(refused.error());

  auto wrong = api_login(anonymous, "tester", "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(fmt_api_error(wrong.error()), "Wrong username or password.");

  ApiClient client = new_api_client(server.base_url(), std::nullopt);
  auto user = api_login(client, "tester", "tester");
  ASSERT_TRUE(user) << fmt_api_error(user.error());
  EXPECT_EQ(user->id, 1);
  EXPECT_EQ(user->display_name, "Test Tester");

  auto library = fetch_library(client);
  ASSERT_TRUE(library) << fmt_api_error(library.error());
  const LibraryGame* demo = find_game(*library, "demo");
  const LibraryGame* empty = find_game(*library, "empty");
  // Stops the test here if either game is missing, as both pointers are dereferenced below.
  ASSERT_TRUE(demo && empty);
  // Channels are checked by position, with stable first and beta second.
  ASSERT_EQ(demo->channels.size(), 2u);
  EXPECT_EQ(demo->channels[0].name, "stable");
  ASSERT_TRUE(demo->channels[0].release);
  EXPECT_EQ(demo->channels[0].release->id, 1);
  ASSERT_TRUE(demo->channels[1].release);
  EXPECT_EQ(demo->channels[1].release->version, "1.1.0-beta");
  ASSERT_EQ(demo->channels[1].release->platforms.size(), 1u);
  EXPECT_EQ(demo->channels[1].release->platforms[0].platform, Platform::linux_x64);
  EXPECT_EQ(demo->channels[1].release->platforms[0].file_count, 6u);
  EXPECT_EQ(demo->achievements_unlocked, 1u);
  EXPECT_EQ(demo->achievements_total, 3u);
  // A channel without a release is still listed, with its release unset.
  ASSERT_EQ(empty->channels.size(), 1u);
  EXPECT_FALSE(empty->channels[0].release);

  auto detail = fetch_game_detail(client, "demo");
  ASSERT_TRUE(detail) << fmt_api_error(detail.error());
  // Compares the whole record, so the detail endpoint may not differ from the library in any field
  // that equality covers.
  EXPECT_EQ(detail->game, *demo);
  ASSERT_EQ(detail->achievements.size(), 3u);
  // The first achievement is unlocked, the second stands at 3 of 10 and the third is hidden, which
  // fits the 1 of 3 unlocked in the library.
  EXPECT_EQ(detail->achievements[0].unlocked_at, 1700000500);
  EXPECT_EQ(detail->achievements[1].progress_max, 10);
  EXPECT_EQ(detail->achievements[1].progress, 3);
  EXPECT_TRUE(detail->achievements[2].hidden);
  for (const auto& a : detail->achievements) {
    ASSERT_TRUE(a.icon) << a.id;
    auto media = fetch_media(client, *a.icon);
    ASSERT_TRUE(media) << fmt_api_error(media.error());
    EXPECT_EQ(media->content_type, "image/svg+xml");
    // An icon is named by the SHA-256 of its bytes in hex, and the same string is the key it is
    // fetched by.
    EXPECT_EQ(Sha256::of(media->bytes).hex(), *a.icon);
  }
  auto missing = fetch_game_detail(client, "no-such-game");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_api_error(missing.error()), "no such game");

  EXPECT_TRUE(get_json(client, "/api/v1/info"));
  // No relay was asked for when this server was started, so the list has to be empty.
  auto relays = net_selftest(client);
  ASSERT_TRUE(relays) << fmt_api_error(relays.error());
  EXPECT_TRUE(relays->relays.empty());

  // The copy keeps the token whatever logging out does to the client. A refusal afterwards
  // therefore shows that the server has dropped the token, not just that the client forgot it.
  ApiClient same_token = client;
  ASSERT_TRUE(api_logout(client));
  auto after = fetch_library(same_token);
  ASSERT_FALSE(after);
  EXPECT_TRUE(std::holds_alternative<ApiError::Unauthorized>(after.error().kind));
}

TEST(ApiEndpoints, LimitedAccountSeesOnlyItsGames) {
  auto server = start_server();
  ApiClient client = signed_in_client(server, "limited", "limited");
  auto library = fetch_library(client);
  ASSERT_TRUE(library);
  ASSERT_EQ(library->games.size(), 1u);
  EXPECT_EQ(library->games[0].id, "demo");
  // No session is played in this test, so both values have to come from the catalogue's own play
  // record.
  EXPECT_EQ(library->games[0].playtime_seconds, 3600);
  EXPECT_EQ(library->games[0].last_played_at, 1700100000);
  // A game outside the account's list is refused when asked for directly, not just left out of the
  // library.
  EXPECT_FALSE(fetch_game_detail(client, "empty"));
  // Release 1 belongs to demo, which this account does have. The refusal here goes with the
  // windows_x64 platform, for which the next test is refused a session too.
  EXPECT_FALSE(fetch_plan(signed_in_client(server, "limited", "limited"), 1, Platform::windows_x64, {}));
}

// Reports add up within a session, and refused ones must leave the total alone.
TEST(ApiEndpoints, PlaySessionsReachPlaytimeAndLastPlayed) {
  auto server = start_server();
  ApiClient client = signed_in_client(server, "tester", "tester");
  // The call names a release but no channel, so the server has to work out "beta" from release 2.
  auto session = create_session(client, "demo", 2, Platform::linux_x64);
  ASSERT_TRUE(session) << fmt_api_error(session.error());
  EXPECT_EQ(session->channel, "beta");
  EXPECT_FALSE(session->token.empty());
  ASSERT_TRUE(report_session(client, session->session_id, 30, false));
  // Covers a negative time and one so large that adding it to the 30 seconds would overflow. Both
  // have to be answered with 400 and must leave the session open, because the next report relies
  // on it.
  for (std::int64_t bad : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
    auto refused = report_session(client, session->session_id, bad, false);
    ASSERT_FALSE(refused) << bad;
    ASSERT_TRUE(refused.error().server());
    EXPECT_EQ(refused.error().server()->status, 400);
  }
  // The last argument ends the session, so the report after it is refused.
  ASSERT_TRUE(report_session(client, session->session_id, 12, true));
  auto again = report_session(client, session->session_id, 1, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(fmt_api_error(again.error()), "this play session has ended");

  auto library = fetch_library(client);
  ASSERT_TRUE(library);
  const LibraryGame* demo = find_game(*library, "demo");
  ASSERT_TRUE(demo);
  // 30 + 12 = 42: the refused -1, the maximum and the late 1 add nothing.
  EXPECT_EQ(demo->playtime_seconds, 42);
  EXPECT_TRUE(demo->last_played_at);

  // Another account neither sees nor reports on the session.
  ApiClient other = signed_in_client(server, "admin", "admin");
  EXPECT_FALSE(report_session(other, session->session_id, 5, false));
  auto stable = create_session(client, "demo", 1, Platform::linux_x64);
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->channel, "stable");
  // The same release gave a session for linux_x64 just above, so only the platform makes this one
  // fail.
  EXPECT_FALSE(create_session(client, "demo", 1, Platform::windows_x64));
}

// The previews come first because redeeming a code uses it up.
TEST(ApiEndpoints, CodesPreviewCreateAccountsAndResetPasswords) {
  auto server = start_server();
  ApiClient client = new_api_client(server.base_url(), std::nullopt);
  struct Case {
    const char* code;
    bool valid;
    std::optional<std::string> preset;
    bool reset;
    std::vector<std::string> games;
  };
  // One code for each kind: free choice of username, preset username, password reset and unknown.
  // An unknown code still gets a proper answer, with valid set to false, and games are listed by
  // title and not by id.
  const Case cases[] = {
      {"WELCOME-DEMO", true, std::nullopt, false, {"Demo Game", "Second Game"}},
      {"JOIN-NEWBIE", true, "newbie", false, {"Demo Game"}},
      {"RESET-TESTER", true, "tester", true, {}},
      {"NO-SUCH-CODE", false, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    auto preview = fetch_invite_preview(client, c.code);
    ASSERT_TRUE(preview) << c.code << ": " << fmt_api_error(preview.error());
    EXPECT_EQ(preview->valid, c.valid) << c.code;
    EXPECT_EQ(preview->preset_username, c.preset) << c.code;
    EXPECT_EQ(preview->reset, c.reset) << c.code;
    EXPECT_EQ(preview->games, c.games) << c.code;
  }

  // Redeeming also signs the client in, as the library request below works without a login.
  auto made = api_redeem(client, RedeemRequest{"WELCOME-DEMO", "fresh", "pw-1", "Fresh Face"});
  ASSERT_TRUE(made) << fmt_api_error(made.error());
  EXPECT_EQ(made->username, "fresh");
  EXPECT_EQ(made->display_name, "Fresh Face");
  auto library = fetch_library(client);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->games.size(), 2u);
  // A code works once, even for a different username.
  auto reused = api_redeem(client, RedeemRequest{"WELCOME-DEMO", "other", "pw", ""});
  ASSERT_FALSE(reused);
  EXPECT_EQ(fmt_api_error(reused.error()), "That code is not valid or has been used.");
  EXPECT_FALSE(fetch_invite_preview(client, "WELCOME-DEMO")->valid);
  EXPECT_TRUE(signed_in_client(server, "fresh", "pw-1").token);

  // A preset username cannot be swapped for another. The refused attempt must not use up the code,
  // since the next line redeems it with an empty username, which stands for the preset one.
  auto taken = api_redeem(client, RedeemRequest{"JOIN-NEWBIE", "someone-else", "pw", ""});
  ASSERT_FALSE(taken);
  ASSERT_TRUE(api_redeem(client, RedeemRequest{"JOIN-NEWBIE", "", "pw-2", ""}));
  EXPECT_EQ(fetch_library(client)->games.size(), 1u);

  // A reset changes the password but keeps the account: the id is still 1, and the old password
  // stops working.
  auto reset = api_redeem(client, RedeemRequest{"RESET-TESTER", "tester", "new-password", ""});
  ASSERT_TRUE(reset) << fmt_api_error(reset.error());
  EXPECT_EQ(reset->id, 1);
  ApiClient again = new_api_client(server.base_url(), std::nullopt);
  EXPECT_FALSE(api_login(again, "tester", "tester"));
  EXPECT_TRUE(api_login(again, "tester", "new-password"));
}

// Two servers run one after the other on the same state folder, and the second has to know what
// the first was told.
TEST(ApiEndpoints, StateFolderKeepsAccountsTokensAndPlaytimeOverARestart) {
  TempDir state;
  testing::DevServerOptions options;
  options.state = state.path();
  std::string token;
  {
    // The inner scope ends the first server before the state file is read and the second server
    // starts. Only the token is carried out of it.
    auto server = start_server(options);
    ApiClient client = new_api_client(server.base_url(), std::nullopt);
    ASSERT_TRUE(api_redeem(client, RedeemRequest{"WELCOME-DEMO", "kept", "kept-pw", ""}));
    auto session = create_session(client, "demo", 1, Platform::linux_x64);
    ASSERT_TRUE(session);
    ASSERT_TRUE(report_session(client, session->session_id, 90, true));
    token = *client.token;
  }
  std::string saved = read_file(state.path() / "state.json");
  // Neither the password nor the token may appear in the state file as plain text.
  EXPECT_EQ(saved.find("kept-pw"), std::string::npos);
  EXPECT_EQ(saved.find(token), std::string::npos);

  auto server = start_server(options);
  // Uses the old token without a new login, so this client works only if tokens outlive the
  // restart.
  ApiClient client = new_api_client(server.base_url(), token);
  auto library = fetch_library(client);
  ASSERT_TRUE(library) << fmt_api_error(library.error());
  const LibraryGame* demo = find_game(*library, "demo");
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->playtime_seconds, 90);
  EXPECT_TRUE(signed_in_client(server, "kept", "kept-pw").token);
  // A code redeemed before the restart must stay used.
  EXPECT_FALSE(fetch_invite_preview(client, "WELCOME-DEMO")->valid);
}

}  // namespace
}  // namespace kel::devserver::test
