/*
 * Tests the API client against local servers and hand-made outcomes. ScriptedServer repeats the
 * answer set last and gives access to the requests received, while describe flattens a result into
 * one line that the tables compare. The tests go from the shared answer rule and its limits to
 * each endpoint's request and record, then to token changes, session reports, media and an HTTPS
 * proxy.
 */
#include "kel/api/api_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kel/testing/connect_proxy.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/proxy_environment.hpp"
#include "kel/testing/tls_fixture.hpp"

namespace kel {
namespace {

using test::FixtureConnection;
using test::FixtureRequest;
using test::HttpFixture;

// A server whose next answer the test sets.
class ScriptedServer {
 public:
  ScriptedServer()
      : fixture_([this](const FixtureRequest&, FixtureConnection& c) {
          // The lock makes a reply use the status, body and headers of one answer() call, never a
          // mix of two.
          std::lock_guard lock(mutex_);
          c.respond(status_, body_, headers_);
        }) {}

  // The answer stays in force for all later requests until the next call.
  void answer(int status, std::string body, std::vector<std::string> headers = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  // Takes api_agent_settings as they are, without the step that reads proxies from the
  // environment.
  ApiClient client(std::optional<std::string> token = std::nullopt) const {
    return new_api_client(fixture_.base_url(), std::move(token), build_http_agent(api_agent_settings()));
  }
  FixtureRequest last() const { return fixture_.last_request(); }
  std::size_t count() const { return fixture_.requests().size(); }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "null";
  std::vector<std::string> headers_;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  HttpFixture fixture_;
};

// One line per outcome, so that tables can name what they expect.
std::string describe(const ApiError& e) {
  // The order matters at the end: decode() is dereferenced without a test because the other three
  // kinds have been ruled out.
  if (e.is_unauthorized()) return "unauthorized";
  if (const auto* s = e.server()) return "server " + s->code + "|" + s->message + "|" + std::to_string(s->status);
  if (const auto* n = e.network()) return "network " + n->text;
  return "decode " + e.decode()->text;
}
// Success drops the value, so tests that care about the content look at the result itself.
template <class T>
std::string describe(const ApiResult<T>& r) {
  return r ? "ok" : describe(r.error());
}

// One answer seen by three readers of different strictness: get_json takes any JSON,
// post_no_content only null, and fetch_library only its record.
struct AnswerCase {
  int status;
  std::string body;
  std::string get_json;  // outcome of get_json
  std::string post;      // outcome of post_no_content
  std::string library;   // outcome of fetch_library
};

TEST(AnswerRule, DecidesByStatusThenBody) {
  ScriptedServer server;
  auto client = server.client();
  // A 401 wins even over a body that holds a valid library. In the 500 case the null code spoils
  // the whole ErrorBody, so its message "x" is lost too, whereas a code that is merely absent
  // leaves the message usable. The 502 case shows that a record may also come as an array in field
  // order. With "null x" the first two readers accept null and stop at the extra character in
  // column 6, but the library reader already fails on the null, at column 4.
  const std::vector<AnswerCase> cases = {
      {200, "null", "ok", "ok", "decode json: invalid type: null, expected struct Library at line 1 column 4"},
      {200, " null \n", "ok", "ok", "decode json: invalid type: null, expected struct Library at line 1 column 5"},
      {204, "", "ok", "ok", "decode invalid type: null, expected struct Library at line 1 column 4"},
      {299, R"({"games":[]})", "ok", "decode json: invalid type: map, expected unit at line 1 column 0", "ok"},
      {200, "", "decode json: EOF while parsing a value at line 1 column 0",
       "decode json: EOF while parsing a value at line 1 column 0",
       "decode json: EOF while parsing a value at line 1 column 0"},
      {200, "{}", "ok", "decode json: invalid type: map, expected unit at line 1 column 0",
       "decode json: missing field `games` at line 1 column 2"},
      {200, "null x", "decode json: trailing characters at line 1 column 6",
       "decode json: trailing characters at line 1 column 6",
       "decode json: invalid type: null, expected struct Library at line 1 column 4"},
      {300, R"({"error":"moved","message":"Gone elsewhere"})", "server moved|Gone elsewhere|300",
       "server moved|Gone elsewhere|300", "server moved|Gone elsewhere|300"},
      {401, R"({"games":[],"message":"nope"})", "unauthorized", "unauthorized", "unauthorized"},
      {404, "<html>not here</html>", "server |server answered 404|404", "server |server answered 404|404",
       "server |server answered 404|404"},
      {409, R"({"error":"conflict","message":""})", "server conflict|server answered 409|409",
       "server conflict|server answered 409|409", "server conflict|server answered 409|409"},
      {409, R"({"message":"only a message"})", "server |only a message|409", "server |only a message|409",
       "server |only a message|409"},
      {500, R"({"error":null,"message":"x"})", "server |server answered 500|500", "server |server answered 500|500",
       "server |server answered 500|500"},
      {502, R"(["bad_gateway","Upstream down"])", "server bad_gateway|Upstream down|502",
       "server bad_gateway|Upstream down|502", "server bad_gateway|Upstream down|502"},
  };
  // One answer serves all three calls, as the server repeats it.
  for (const auto& c : cases) {
    server.answer(c.status, c.body);
    EXPECT_EQ(describe(get_json(client, "/api/v1/info")), c.get_json) << c.status << " " << c.body;
    EXPECT_EQ(describe(post_no_content(client, "/api/v1/x", json::Value::object())), c.post)
        << c.status << " " << c.body;
    EXPECT_EQ(describe(fetch_library(client)), c.library) << c.status << " " << c.body;
  }
}

// The rule on outcomes made by hand: statuses no HTTP/1.1 transport hands
// back as final (1xx) and every body state.
TEST(AnswerRule, StepsOnGivenOutcomes) {
  // body_error is set only for a body that did not complete, which is where the rule takes its
  // text from.
  auto answer = [](std::uint16_t status, std::string body, http::BodyState state = http::BodyState::complete) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.body_state = state;
    if (state != http::BodyState::complete) r.body_error = "body failed";
    return HttpOutcome(std::move(r));
  };
  // A valid AuthResponse, so that status and body state alone decide the cases that use it.
  // is_admin is left out because it has a default.
  const std::string auth = R"({"token":"t","user":{"id":1,"username":"u","display_name":"D"}})";
  struct Case {
    HttpOutcome outcome;
    std::string expected;
  };
  // 199, 200, 299 and 300 mark both edges of the success range. An incomplete body makes a success
  // a Decode error, while an error status stays a Server error and just loses its code and
  // message.
  const std::vector<Case> cases = {
      {std::unexpected(http::Failure{"refused"}), "network refused"},
      {answer(199, auth), "server |server answered 199|199"},
      {answer(200, auth), "ok"},
      {answer(299, auth), "ok"},
      {answer(300, auth), "server |server answered 300|300"},
      {answer(401, auth), "unauthorized"},
      {answer(204, auth), "decode invalid type: null, expected struct AuthResponse at line 1 column 4"},
      {answer(200, auth, http::BodyState::broken), "decode body failed"},
      {answer(200, auth, http::BodyState::too_large), "decode body failed"},
      {answer(500, R"({"error":"e","message":"m"})"), "server e|m|500"},
      {answer(500, R"({"error":"e","message":"m"})", http::BodyState::too_large), "server |server answered 500|500"},
      {answer(500, R"({"error":"e","message":"m"})", http::BodyState::broken), "server |server answered 500|500"},
  };
  // The outcome is copied from the const table, since read_auth_response takes its argument by
  // value.
  for (const auto& c : cases) EXPECT_EQ(describe(read_auth_response(c.outcome)), c.expected) << c.expected;
}

TEST(AnswerRule, DisplayTexts) {
  EXPECT_EQ(fmt_api_error(ApiError{ApiError::Unauthorized{}}), "not signed in");
  // The code "boom" and the status are not part of the displayed text.
  EXPECT_EQ(fmt_api_error(ApiError{ApiError::Server{"boom", "Broken", 500}}), "Broken");
  EXPECT_EQ(fmt_api_error(ApiError{ApiError::Network{"refused"}}), "cannot reach the server: refused");
  EXPECT_EQ(fmt_api_error(ApiError{ApiError::Decode{"json: x"}}), "unexpected response: json: x");
}

// Limits hold at exactly the limit and fail one byte past it.
TEST(AnswerRule, BodyLimits) {
  ScriptedServer server;
  auto client = server.client();
  // Trailing white space pads a small value to the size wanted.
  auto padded = [](std::string value, std::size_t total) { return value + std::string(total - value.size(), ' '); };

  // Three bytes of JSON and 67108861 spaces make exactly 67108864 bytes.
  server.answer(200, padded("[7]", kSuccessBodyLimit));
  auto at = get_json(client, "/big");
  ASSERT_TRUE(at) << describe(at);
  EXPECT_EQ(*at, json::Value::array({7}));
  // The JSON at the front is still valid, so this shows that an oversized body is refused and not
  // cut to the limit and parsed.
  server.answer(200, padded("[7]", kSuccessBodyLimit + 1));
  EXPECT_EQ(describe(get_json(client, "/big")), "decode response body is longer than 67108864 bytes");

  const std::string error_body = R"({"error":"e","message":"m"})";
  server.answer(500, padded(error_body, kErrorBodyLimit));
  EXPECT_EQ(describe(get_json(client, "/err")), "server e|m|500");
  // Passing the error limit is not reported as such: the Server error remains, with an empty code
  // and the fallback message.
  server.answer(500, padded(error_body, kErrorBodyLimit + 1));
  EXPECT_EQ(describe(get_json(client, "/err")), "server |server answered 500|500");

  server.answer(200, std::string(kMediaBodyLimit, 'm'));
  auto media = fetch_media(client, "h");
  ASSERT_TRUE(media) << describe(media);
  EXPECT_EQ(media->bytes.size(), kMediaBodyLimit);
  // The same excess that is a Decode error for JSON is a Network error for media.
  server.answer(200, std::string(kMediaBodyLimit + 1, 'm'));
  EXPECT_EQ(describe(fetch_media(client, "h")), "network response body is longer than 8388608 bytes");
}

TEST(Client, BaseAddressAndToken) {
  EXPECT_EQ(new_api_client("http://h:1///", std::nullopt).base_url, "http://h:1");
  // Only the trailing slash goes; the leading space and the upper-case host are kept as given.
  EXPECT_EQ(new_api_client(" http://H/x/ ", std::nullopt).base_url, " http://H/x/ ");
  // An empty base leaves a URL with no scheme or host, which fails as a Network error when a
  // request is made.
  auto slash = new_api_client("/", std::nullopt);
  EXPECT_EQ(slash.base_url, "");
  ASSERT_FALSE(fetch_library(slash));
  EXPECT_TRUE(fetch_library(slash).error().network());

  ScriptedServer server;
  // No token and an empty token must give the same header line.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto client = server.client(token);
    ASSERT_TRUE(get_json(client, "/api/v1/info"));
    // The raw request is searched because the space after "Bearer" must be there even with nothing
    // following it.
    EXPECT_NE(server.last().raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
  }
  auto client = server.client("abc");
  // A copied client has its own token but shares the agent.
  ApiClient copy = client;
  set_token(copy, "other");
  EXPECT_EQ(client.token, "abc");
  EXPECT_EQ(copy.agent, client.agent);
}

TEST(Client, TokenWithALineBreakIsNeverSent) {
  ScriptedServer server;
  auto client = server.client("abc\r\nX-Forged: 1");
  auto r = get_json(client, "/api/v1/info");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().network());
  // The count shows that the refusal came before any request reached the server, not from its
  // answer.
  EXPECT_EQ(server.count(), 0u);
}

// The exact request of every endpoint.
struct RequestCase {
  std::string name;
  // Takes the client by reference since signing in and out change it.
  std::function<void(ApiClient&)> call;
  std::string method;
  std::string target;
  std::string body;  // empty: no body at all
};

// The server keeps its default answer, 200 with "null", so calls that expect a record fail to
// decode. Their results are discarded because only the request matters here.
TEST(Endpoints, SendTheirExactRequests) {
  ScriptedServer server;
  const std::string have_hex(64, 'c');
  // The invite case drops everything but letters, digits and hyphens, so its text shrinks to
  // "abcdefgh-Z", while game and media ids keep all their bytes in encoded form. The plan
  // request's second list is empty and does not appear in the expected body. Negative ids go into
  // the path as they are. Logout and selftest send "{}", which counts as a body.
  const std::vector<RequestCase> cases = {
      {"login", [](ApiClient& c) { (void)api_login(c, "u", "p w"); }, "POST", "/api/v1/auth/login",
       "{\n  \"username\": \"u\",\n  \"password\": \"p w\"\n}"},
      {"redeem", [](ApiClient& c) { (void)api_redeem(c, RedeemRequest{"AB-1", "u", "p", ""}); }, "POST",
       "/api/v1/auth/redeem",
       "{\n  \"code\": \"AB-1\",\n  \"username\": \"u\",\n  \"password\": \"p\",\n  \"display_name\": \"\"\n}"},
      {"logout", [](ApiClient& c) { (void)api_logout(c); }, "POST", "/api/v1/auth/logout", "{}"},
      {"invite", [](ApiClient& c) { (void)fetch_invite_preview(c, " ab/c?d#e%f.g_h \xc3\xa9-Z\n"); }, "GET",
       "/api/v1/invites/abcdefgh-Z", ""},
      {"invite empty", [](ApiClient& c) { (void)fetch_invite_preview(c, "\xc3\xa9/?"); }, "GET", "/api/v1/invites/",
       ""},
      {"library", [](ApiClient& c) { (void)fetch_library(c); }, "GET", "/api/v1/library", ""},
      {"game", [](ApiClient& c) { (void)fetch_game_detail(c, "g 1#"); }, "GET", "/api/v1/games/g%201%23", ""},
      {"media", [](ApiClient& c) { (void)fetch_media(c, "ab/cd"); }, "GET", "/api/v1/media/ab%2Fcd", ""},
      {"plan",
       [&](ApiClient& c) { (void)fetch_plan(c, -5, Platform::linux_x64, PlanRequest{{{"a", *parse_sha256(have_hex)}}, {}}); },
       "POST", "/api/v1/releases/-5/platforms/linux-x64/plan",
       "{\n  \"have\": [\n    {\n      \"path\": \"a\",\n      \"sha256\": \"" + have_hex + "\"\n    }\n  ]\n}"},
      {"session", [](ApiClient& c) { (void)create_session(c, "g/x", 42, Platform::windows_x64); }, "POST",
       "/api/v1/games/g%2Fx/sessions",
       "{\n  \"launcher_version\": \"0.1.0\",\n  \"platform\": \"windows-x64\",\n  \"release_id\": 42\n}"},
      {"heartbeat", [](ApiClient& c) { (void)report_session(c, 7, 300, false); }, "POST",
       "/api/v1/sessions/7/heartbeat", "{\n  \"seconds\": 300\n}"},
      {"end", [](ApiClient& c) { (void)report_session(c, -7, 0, true); }, "POST", "/api/v1/sessions/-7/end",
       "{\n  \"seconds\": 0\n}"},
      {"info", [](ApiClient& c) { (void)get_json(c, "/api/v1/info"); }, "GET", "/api/v1/info", ""},
      {"selftest", [](ApiClient& c) { (void)net_selftest(c); }, "POST", "/api/v1/net/selftest", "{}"},
  };
  for (const auto& c : cases) {
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("t0k")}) {
      // A new client for each run, because logout clears the token.
      auto client = server.client(token);
      c.call(client);
      auto req = server.last();
      EXPECT_EQ(req.method, c.method) << c.name;
      EXPECT_EQ(req.target, c.target) << c.name;
      EXPECT_EQ(req.body, c.body) << c.name;
      const std::string auth = "\r\nAuthorization: Bearer " + token.value_or("") + "\r\n";
      EXPECT_NE(req.raw.find(auth), std::string::npos) << c.name << "\n" << req.raw;
      // Every POST here has a body and no GET does, so the method tells whether the header must be
      // present.
      EXPECT_EQ(req.header("Content-Type"),
                c.method == "POST" ? std::optional<std::string>("application/json; charset=utf-8") : std::nullopt)
          << c.name;
      // The version is written out here and in the session case above; both must change together
      // with kLauncherVersion.
      EXPECT_EQ(req.header("User-Agent"), "kel/0.1.0") << c.name;
    }
  }
}

// Each endpoint reads its own record: a good body succeeds and null (204)
// names the record it expected.
struct DecodeCase {
  std::string name;
  // Returns the described outcome, so that endpoints with different result types fit in one table.
  std::function<std::string(ApiClient&)> call;
  std::string good_body;
  // The name the decoder gives the record in its error text.
  std::string record;
};

TEST(Endpoints, DecodeTheirRecords) {
  ScriptedServer server;
  const std::string user = R"({"id":1,"username":"u","display_name":"D"})";
  const std::string game = R"({"id":"g","title":"T","channels":[]})";
  const std::string hex(64, 'd');
  // A small plan with one file and one uncompressed blob item, all sharing the digest of 64 d's so
  // that it can be compared below.
  const std::string plan = R"({"release_id":3,"version":"1.0","manifest":{"platform":"linux-x64","exe":"a","files":[{"path":"a","sha256":")" +
                           hex + R"(","size":1}]},"expires_at":9,"items":[{"to":")" + hex +
                           R"(","size":1,"stored_size":1,"stored_sha256":")" + hex +
                           R"(","url":"u","kind":"blob","enc":"none"}]})";
  const std::vector<DecodeCase> cases = {
      {"login", [](ApiClient& c) { return describe(api_login(c, "u", "p")); }, R"({"token":"t","user":)" + user + "}",
       "struct AuthResponse"},
      {"redeem", [](ApiClient& c) { return describe(api_redeem(c, RedeemRequest{})); },
       R"({"token":"t","user":)" + user + "}", "struct AuthResponse"},
      {"invite", [](ApiClient& c) { return describe(fetch_invite_preview(c, "x")); }, R"({"valid":false})",
       "struct InvitePreview"},
      {"library", [](ApiClient& c) { return describe(fetch_library(c)); }, R"({"games":[)" + game + "]}",
       "struct Library"},
      {"game", [](ApiClient& c) { return describe(fetch_game_detail(c, "g")); },
       R"({"game":)" + game + R"(,"achievements":[]})", "struct GameDetail"},
      {"plan", [](ApiClient& c) { return describe(fetch_plan(c, 3, kThisPlatform, PlanRequest{})); }, plan,
       "struct Plan"},
      {"session", [](ApiClient& c) { return describe(create_session(c, "g", 1, kThisPlatform)); },
       R"({"session_id":1,"token":"s","expires_at":2,"channel":"stable"})", "struct GameSession"},
      {"selftest", [](ApiClient& c) { return describe(net_selftest(c)); }, R"({"relays":[]})", "struct NetSelfTest"},
  };
  for (const auto& c : cases) {
    auto client = server.client();
    // The session case answers 201 to show that success is not tied to 200.
    server.answer(c.name == "session" ? 201 : 200, c.good_body);
    EXPECT_EQ(c.call(client), "ok") << c.name;
    // The 204 is decoded as null, which no record here accepts, so the error names the type the
    // endpoint asked for. It has no "json: " prefix because the server sent no text.
    server.answer(204, "");
    EXPECT_EQ(c.call(client), "decode invalid type: null, expected " + c.record + " at line 1 column 4") << c.name;
  }

  // The table only checks for "ok", so the plan is fetched again to see that nested values arrive.
  server.answer(200, plan);
  auto p = fetch_plan(server.client(), 3, kThisPlatform, PlanRequest{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->manifest.files.at(0).sha256.hex(), hex);
  // std::get throws if the item was read as another kind of source, which would fail the test as
  // well.
  EXPECT_EQ(std::get<BlobSource>(p->items.at(0).source).enc, Compression::none);
}

// Follows one client through a series of answers; each step relies on the token the previous one
// left.
TEST(SignIn, TokenFollowsTheOutcome) {
  ScriptedServer server;
  const std::string user = R"({"id":-9,"username":"u","display_name":"D","is_admin":true})";
  auto client = server.client("old");

  // A 204 is a success by status but holds no token, so the sign-in fails and the old token stays.
  server.answer(204, "");
  EXPECT_TRUE(api_login(client, "u", "p").error().decode());
  EXPECT_EQ(client.token, "old");
  server.answer(401, "");
  EXPECT_TRUE(api_login(client, "u", "p").error().is_unauthorized());
  EXPECT_EQ(client.token, "old");

  // An empty token is stored like any other and is not treated as missing.
  server.answer(200, R"({"token":"","user":)" + user + "}");
  auto signed_in = api_login(client, "u", "p");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(*signed_in, (User{-9, "u", "D", true}));
  // The sign-in request itself still carried the old token; the new one applies from the next
  // request.
  EXPECT_EQ(server.last().header("Authorization"), "Bearer old");
  EXPECT_EQ(client.token, "");

  server.answer(200, R"({"token":"new","user":)" + user + "}");
  ASSERT_TRUE(api_redeem(client, RedeemRequest{"c", "u", "p", "D"}));
  EXPECT_EQ(client.token, "new");

  // The empty body makes logout fail to decode, yet the token is gone afterwards.
  server.answer(200, "");
  EXPECT_TRUE(api_logout(client).error().decode());
  EXPECT_EQ(server.last().header("Authorization"), "Bearer new");
  EXPECT_EQ(client.token, std::nullopt);

  client.token = "again";
  server.answer(200, "null");
  EXPECT_TRUE(api_logout(client));
  EXPECT_EQ(client.token, std::nullopt);

  // Nothing is expected to listen on port 1, so the request fails without an answer. The token
  // must be cleared even then.
  auto offline = new_api_client("http://127.0.0.1:1", "t");
  EXPECT_TRUE(api_logout(offline).error().network());
  EXPECT_EQ(offline.token, std::nullopt);
}

// Any 2xx means the server counted the seconds; anything else is a failure
// the watcher may retry.
TEST(Sessions, EveryAcceptedReportCounts) {
  ScriptedServer server;
  auto client = server.client("t");
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // "{}", an empty body and a 202 with content would all fail the strict reader; here the status
  // alone decides. The 404 shows that an error body is still read for its code, with the fallback
  // filling in the missing message.
  for (const auto& c : std::vector<Case>{
           {200, "null", "ok"},
           {200, "{}", "ok"},
           {200, "", "ok"},
           {202, "{\"ok\":true}", "ok"},
           {204, "", "ok"},
           {401, "", "unauthorized"},
           {404, R"({"error":"no_session"})", "server no_session|server answered 404|404"},
       }) {
    server.answer(c.status, c.body);
    EXPECT_EQ(describe(report_session(client, 7, 300, false)), c.expected) << c.status << " " << c.body;
  }
  // Sign-out keeps the strict rule.
  server.answer(200, "{}");
  // The same "{}" that passed as a session report is a Decode error for logout.
  EXPECT_TRUE(api_logout(client).error().decode());
}

TEST(Media, ContentTypeAndStatus) {
  ScriptedServer server;
  auto client = server.client();
  struct Case {
    int status;
    std::vector<std::string> headers;
    std::string body;
    std::string expected;  // "ok <content type>|<bytes>" or the error
  };
  // Without a header the generic type is used, but an empty header stays empty. Names match in
  // either case, and the first of two headers wins. A tab is allowed in the value, while the
  // non-ASCII byte makes it generic. The 404 carries a code and message that do not show up,
  // because media error bodies are not read.
  for (const auto& c : std::vector<Case>{
           {200, {}, "PNG", "ok application/octet-stream|PNG"},
           {200, {"Content-Type: image/png"}, "x", "ok image/png|x"},
           {200, {"content-type: Text/Plain; charset=UTF-8", "Content-Type: image/gif"}, "t",
            "ok Text/Plain; charset=UTF-8|t"},
           {200, {"Content-Type: image/\xc3\xa9"}, "x", "ok application/octet-stream|x"},
           {200, {"Content-Type: a\tb"}, "x", "ok a\tb|x"},
           {200, {"Content-Type:"}, "x", "ok |x"},
           {204, {"Content-Type: image/png"}, "", "ok image/png|"},
           {404, {}, R"({"error":"gone","message":"Gone"})", "server |server answered 404|404"},
           {401, {}, "", "unauthorized"},
       }) {
    server.answer(c.status, c.body, c.headers);
    auto r = fetch_media(client, "h");
    // The type and the bytes are joined so that one string checks both.
    EXPECT_EQ(r ? "ok " + r->content_type + "|" + r->bytes : describe(r.error()), c.expected) << c.status;
  }
}

// With an HTTPS proxy in the environment the answer rule still sees the
// server's own statuses, never the proxy's reply to CONNECT.
TEST(Proxy, TheServersStatusesReachTheAnswerRule) {
  test::ProxyEnvironment env;
  test::ConnectProxy proxy;
  // Each path has a fixed answer, and any other path gets 400, which the media request below
  // relies on.
  test::TlsFixture server([](const test::TlsRequest& r) -> test::TlsAnswer {
    if (r.target == "/api/v1/library") return {200, {}, R"({"games":[]})"};
    if (r.target == "/api/v1/auth/logout") return {204, {}, ""};
    if (r.target == "/api/v1/expired") return {401, {}, R"({"error":"unauthorized","message":"Sign in"})"};
    if (r.target == "/api/v1/missing") return {404, {}, "<html>not here</html>"};
    if (r.target == "/api/v1/broken") return {500, {}, R"({"error":"boom","message":"Broken"})"};
    // The agent follows this redirect to the library, so the caller sees "ok" and not the 302.
    if (r.target == "/api/v1/moved") return {302, {{"Location", "/api/v1/library"}}, ""};
    return {400, {}, ""};
  });
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  // Built by hand because the fixture's certificate authority has to be added. The proxies must be
  // read after HTTPS_PROXY is set above.
  http::Settings settings = api_agent_settings();
  settings.proxies = http::proxies_from_environment();
  settings.ca_file = server.ca_file();
  ApiClient client = new_api_client(server.base_url(), "tok", build_http_agent(settings));

  EXPECT_EQ(describe(fetch_library(client)), "ok");
  EXPECT_EQ(describe(api_logout(client)), "ok");
  // The logout just before cleared the token.
  client.token = "tok";
  struct Case {
    const char* path;
    std::string expected;
  };
  for (const auto& c : {Case{"/api/v1/expired", "unauthorized"}, Case{"/api/v1/missing", "server |server answered 404|404"},
                        Case{"/api/v1/broken", "server boom|Broken|500"}, Case{"/api/v1/moved", "ok"}})
    EXPECT_EQ(describe(get_json(client, c.path)), c.expected) << c.path;
  EXPECT_EQ(describe(fetch_media(client, "x")), "server |server answered 400|400");
  // A lower bound, since several requests may share one tunnel.
  EXPECT_GE(proxy.tunnels(), 1);
  // rfind with position 0 is a prefix test. Each line the proxy saw must open a tunnel, so no API
  // request was sent to it in the open.
  for (const auto& line : proxy.requests()) EXPECT_EQ(line.rfind("CONNECT 127.0.0.1:", 0), 0u) << line;
}

}  // namespace
}  // namespace kel
