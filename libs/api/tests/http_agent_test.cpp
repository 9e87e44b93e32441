/*
 * Exercises an HTTP client end to end against servers on the loopback address: the bytes it sends,
 * connection reuse, redirects, certificates, time-outs, proxies and path encoding. A typical test
 * gives a fixture a handler, builds a client on the fixture's base URL, makes a call, and then
 * compares the typed result with the requests the fixture recorded. Clients come mostly from
 * client_for with the standard settings, or from stalling_client_for with limits of 300 ms.
 * Handlers capture locals by reference, so such locals are declared before the fixture and outlive
 * it.
 */
#include "kel/api/http_agent.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kel/api/api_client.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/proxy_environment.hpp"
#include "kel/testing/tls_fixture.hpp"

namespace kel {
namespace {

using test::FixtureConnection;
using test::FixtureRequest;
using test::HttpFixture;

// Short time-outs, only for servers that stall on purpose: a busy machine
// must never make a healthy answer miss them.
std::shared_ptr<const http::Agent> quick_agent() {
  // Starting from the standard settings leaves just the three limits below different, so a stalled
  // call takes the same path as with the ordinary agent.
  http::Settings config = api_agent_settings();
  config.header_timeout = std::chrono::milliseconds(300);
  config.body_idle_timeout = std::chrono::milliseconds(300);
  // Over 300 ms this rate asks for about 307 bytes. The trickling server further down sends one
  // byte every 100 ms, which satisfies the idle limit above, so this rule is the one that ends
  // such a body.
  config.lowest_body_rate = http::LowestRate{1024, std::chrono::milliseconds(300)};
  return build_http_agent(config);
}

// Standard settings, but no proxy from the machine's environment.
ApiClient client_for(const HttpFixture& server, std::optional<std::string> token = std::nullopt) {
  // The agent is passed explicitly because new_api_client without one picks up the proxy
  // variables, which the proxy test below relies on.
  return new_api_client(server.base_url(), std::move(token), build_http_agent(api_agent_settings()));
}

ApiClient stalling_client_for(const HttpFixture& server) {
  return new_api_client(server.base_url(), std::nullopt, quick_agent());
}

// "null" is a complete JSON document, so get_json succeeds and a test can concentrate on the
// request.
void answer_null(const FixtureRequest&, FixtureConnection& c) { c.respond(200, "null"); }

// Comparing raw text pins the order and spelling of the headers and shows that no further header
// slips in, which lookups by name would miss.
TEST(HttpAgent, SendsTheExactRequestBytes) {
  HttpFixture server(answer_null);
  auto client = client_for(server, "tok");
  ASSERT_TRUE(get_json(client, "/api/v1/info"));
  // The port is known only once the fixture runs, so the expected Host value is put together here.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.last_request().raw, "GET /api/v1/info HTTP/1.1\r\nHost: " + host +
                                           "\r\nUser-Agent: kel/0.1.0\r\nAccept: */*\r\n"
                                           "Authorization: Bearer tok\r\n\r\n");

  ASSERT_TRUE(post_no_content(client, "/api/v1/x", json::Value{{"seconds", 5}}));
  // The body goes out in the pretty form, with two spaces of indentation. These are 18 bytes, so
  // the request must say Content-Length: 18.
  const std::string body = "{\n  \"seconds\": 5\n}";
  EXPECT_EQ(server.last_request().raw, "POST /api/v1/x HTTP/1.1\r\nHost: " + host +
                                           "\r\nUser-Agent: kel/0.1.0\r\nAccept: */*\r\n"
                                           "Authorization: Bearer tok\r\n"
                                           "Content-Type: application/json; charset=utf-8\r\n"
                                           "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

// libcurl can add "Expect: 100-continue" to a large upload and then pause for the server's
// go-ahead. A body of just over 1 MiB is big enough to bring that out if the agent did not
// suppress it.
TEST(HttpAgent, LargeBodiesGoWithoutWaitingForContinue) {
  HttpFixture server(answer_null);
  auto client = client_for(server);
  json::Value big = json::Value::object();
  big["pad"] = std::string(1 << 20, 'x');
  ASSERT_TRUE(post_no_content(client, "/big", big));
  auto req = server.last_request();
  EXPECT_FALSE(req.header("Expect"));
  EXPECT_FALSE(req.header("Accept-Encoding"));
  // The pretty form puts 12 bytes before the padding (brace, line break, two spaces, the quoted
  // key, colon, space, opening quote) and 3 after it (quote, line break, brace), hence 1048576 +
  // 15.
  EXPECT_EQ(req.body.size(), (1u << 20) + 15);
}

TEST(HttpAgent, OneConnectionServesSequentialCallsOfCopies) {
  // Answers with and without a body both leave the connection usable.
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    // The third call gets a bare 204 with neither body nor Content-Length. The client has to know
    // that this status ends at the blank line, or it would wait for more and the connection could
    // not serve the fourth call.
    if (r.header("Authorization") == "Bearer t2") {
      c.send(test::status_line(204) + "\r\n");
    } else {
      c.respond(200, "null");
    }
  });
  auto client = client_for(server);
  for (int i = 0; i < 5; ++i) {
    // A copy has its own token but shares the original's agent, which is what lets five separate
    // clients use one connection.
    ApiClient copy = client;
    copy.token = "t" + std::to_string(i);
    ASSERT_TRUE(get_json(copy, "/api/v1/info"));
  }
  EXPECT_EQ(server.connections(), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The tokens must arrive as t0 to t4 in call order: reusing a connection must not carry over an
  // earlier call's Authorization header.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(requests[i].header("Authorization"), "Bearer t" + std::to_string(i));
}

TEST(HttpAgent, CopiesOnManyThreadsStayCorrect) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    // Echo the target so that every thread can check its own answer.
    c.respond(200, "\"" + r.target + "\"");
  });
  auto client = client_for(server);
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The init-capture copies the client on the spawning thread, and t is captured by value
    // because the loop goes on changing it. Everything else is shared by reference, so the counter
    // is atomic.
    threads.emplace_back([&, t, copy = client] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = "/t/" + std::to_string(t) + "/" + std::to_string(i);
        auto v = get_json(copy, path);
        if (!v || *v != json::Value(path)) ++wrong;
      }
    });
  }
  // Joining comes before the checks, so that the counter is final and no thread still uses these
  // locals.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 25 calls make 200 requests; a higher number would mean that a call was sent
  // twice.
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  // At most 8 calls run at once, so 8 connections suffice when idle ones are reused. Fewer is
  // fine, since threads may happen not to overlap.
  EXPECT_LE(server.connections(), kThreads);
}

// Redirect chains: /hop/N redirects to /hop/N-1, /hop/0 answers.
void hops(const FixtureRequest& r, FixtureConnection& c) {
  // "/hop/" is five characters long, so "/hop/10" yields 10.
  int n = std::stoi(r.target.substr(5));
  if (n == 0) {
    c.respond(200, "\"arrived\"");
  } else {
    c.respond(302, "", {"Location: /hop/" + std::to_string(n - 1)});
  }
}

// /hop/10 takes ten redirects and is answered by the eleventh request, /hop/0. /hop/11 needs one
// redirect more, and must end as a network error instead of handing back the last 302.
TEST(HttpAgent, FollowsTenRedirectsButNotEleven) {
  HttpFixture server(hops);
  auto client = client_for(server);
  auto ten = get_json(client, "/hop/10");
  ASSERT_TRUE(ten) << fmt_api_error(ten.error());
  EXPECT_EQ(*ten, json::Value("arrived"));
  auto eleven = get_json(client, "/hop/11");
  ASSERT_FALSE(eleven);
  ASSERT_TRUE(eleven.error().network()) << fmt_api_error(eleven.error());
}

TEST(HttpAgent, TokenStaysWithItsOrigin) {
  HttpFixture other(answer_null);
  HttpFixture server([&](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/away") {
      c.respond(307, "", {"Location: " + other.base_url() + "/landed"});
    } else if (r.target == "/here") {
      c.respond(307, "", {"Location: /landed"});
    } else {
      c.respond(200, "null");
    }
  });
  auto client = client_for(server, "secret");
  ASSERT_TRUE(get_json(client, "/here"));
  // The last request is the redirected one to /landed, so this shows the token surviving a
  // redirect within the origin.
  EXPECT_EQ(server.last_request().header("Authorization"), "Bearer secret");
  ASSERT_TRUE(get_json(client, "/away"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.last_request().target, "/landed");
  EXPECT_FALSE(other.last_request().header("Authorization"));
}

TEST(HttpAgent, ARequestWithABodyStaysInItsOrigin) {
  HttpFixture other(answer_null);
  // A followed login must decode as a sign-in answer, so the landing page returns a whole one.
  const std::string user = R"({"token":"t","user":{"id":1,"username":"ann","display_name":"Ann"}})";
  // The handler reads this by reference when a request arrives. It is filled in per case, since
  // the targets contain ports that exist only after the fixtures have started.
  std::string location;
  HttpFixture server([&](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/api/v1/auth/login") {
      // 307 obliges a client to repeat the method and body, so following it would hand the
      // password to the target.
      c.respond(307, "", {"Location: " + location});
    } else {
      c.respond(200, user);
    }
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string location;
    std::string origin;  // empty: followed
  };
  const Case cases[] = {
      {"/landed", ""},
      {"http://127.0.0.1:" + port + "/landed", ""},
      {"HTTP://127.0.0.1:" + port + "/landed", ""},
      {other.base_url() + "/landed", "http://127.0.0.1:" + std::to_string(other.port())},
      {"http://localhost:" + port + "/landed", "http://localhost:" + port},
      {"//localhost:" + port + "/landed", "http://localhost:" + port},
      {"https://127.0.0.1:" + port + "/landed", "https://127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    location = c.location;
    // A refused redirect adds one request, the login itself; a followed one would add two.
    const auto before = server.requests().size();
    auto client = client_for(server);
    auto signed_in = api_login(client, "ann", "the password");
    if (c.origin.empty()) {
      ASSERT_TRUE(signed_in) << c.location << ": " << fmt_api_error(signed_in.error());
      EXPECT_EQ(server.last_request().target, "/landed") << c.location;
      EXPECT_NE(server.last_request().body.find("the password"), std::string::npos) << c.location;
      continue;
    }
    ASSERT_FALSE(signed_in) << c.location;
    ASSERT_TRUE(signed_in.error().network()) << c.location;
    EXPECT_EQ(fmt_api_error(signed_in.error()),
              "cannot reach the server: the server redirected the request to another origin (" + c.origin +
                  "); a request with a body is not sent on")
        << c.location;
    EXPECT_EQ(server.requests().size(), before + 1) << c.location << ": nothing reached the redirect's target";
  }
  EXPECT_TRUE(other.requests().empty());
  // No connection at all: the refusal comes before the client even dials the target.
  EXPECT_EQ(other.connections(), 0);

  // Without a body, a redirect to another origin is still followed (without the token).
  HttpFixture away([&](const FixtureRequest&, FixtureConnection& c) {
    c.respond(307, "", {"Location: " + other.base_url() + "/landed"});
  });
  auto client = client_for(away);
  EXPECT_TRUE(get_json(client, "/x"));
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(HttpAgent, VerifiesCertificatesAndRefusesDowngrades) {
  HttpFixture plain(answer_null);
  test::TlsFixture tls([&](const test::TlsRequest& r) -> test::TlsAnswer {
    if (r.target == "/down") return {302, {{"Location", plain.base_url() + "/landed"}}, ""};
    if (r.target == "/same") return {302, {{"Location", "/ok"}}, ""};
    return {200, {}, "null"};
  });
  http::Settings trusting = api_agent_settings();
  // Trusting the fixture's own CA lets this client complete the handshake; the client further
  // down, without it, must fail.
  trusting.ca_file = tls.ca_file();
  auto client = new_api_client(tls.base_url(), "secret", build_http_agent(trusting));
  auto same = get_json(client, "/same");
  ASSERT_TRUE(same) << fmt_api_error(same.error());
  EXPECT_EQ(tls.requests().back().target, "/ok");
  EXPECT_EQ(tls.requests().back().authorization, "Bearer secret");

  // A GET may cross origins between plain servers, as the test above shows, but going from https
  // to http is refused even without a body.
  auto down = get_json(client, "/down");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().network()) << fmt_api_error(down.error());
  EXPECT_TRUE(plain.requests().empty());

  // The count is taken first because a failed verification must stop the call before the request,
  // and the token in it, is sent.
  const auto seen = tls.requests().size();
  auto unverified = new_api_client(tls.base_url(), "secret", build_http_agent(api_agent_settings()));
  auto refused = get_json(unverified, "/ok");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().network());
  EXPECT_EQ(tls.requests().size(), seen);
}

TEST(HttpAgent, SpeaksOnlyHttpAndHttps) {
  HttpFixture server([](const FixtureRequest&, FixtureConnection& c) {
    c.respond(302, "", {"Location: ftp://127.0.0.1/file"});
  });
  auto client = client_for(server);
  auto redirected = get_json(client, "/x");
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().network());

  // A foreign scheme, a missing scheme and an empty base have to come back as an ordinary network
  // error from the call, not as an exception from building the client.
  for (std::string base : {"ftp://127.0.0.1", "file:///etc", "127.0.0.1:1", ""}) {
    auto c = new_api_client(base, std::nullopt);
    auto r = get_json(c, "/api/v1/info");
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().network()) << base;
  }
}

TEST(HttpAgent, NoHeadersInTimeIsNetwork) {
  HttpFixture server([](const FixtureRequest&, FixtureConnection& c) { c.stall(); });
  auto client = stalling_client_for(server);
  auto r = get_json(client, "/api/v1/info");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().network());
  // The 300 ms in the text is quick_agent's header_timeout, so changing that setting changes this
  // message.
  EXPECT_EQ(fmt_api_error(r.error()), "cannot reach the server: no answer within 300 ms of sending the request");
}

// A listener whose queue is full drops further connection attempts, so a
// connect never completes and only the connect time-out ends it.
TEST(HttpAgent, ConnectTimeOutEndsAHangingConnect) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
  // for the client's URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Linux still queues a connection with a backlog of 0, so several fillers are needed. They are
  // non-blocking because the ones that find the queue full would hang here, and they stay open
  // until the end to keep it full.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  http::Settings config = api_agent_settings();
  config.connect_timeout = std::chrono::milliseconds(200);
  auto client = new_api_client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), std::nullopt,
                               build_http_agent(config));
  auto r = get_json(client, "/api/v1/info");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().network());
  // libcurl words it "Timeout was reached" or "Connection timeout after ...".
  std::string text = r.error().network()->text;
  // The cast to unsigned char is required: tolower is undefined for negative char values.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(text.find("timeout"), std::string::npos) << text;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// A body that stops after its first bytes: cut (connection closed),
// stalled, or trickled a byte at a time far below the lowest rate.
struct BrokenBodyCase {
  // Also serves as the suffix of the test's name, so it must be unique and made of letters, digits
  // or underscores.
  const char* name;
  enum class Way { cut, stall, trickle } way;
};

// GoogleTest finds this through the argument's namespace and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const BrokenBodyCase& c, std::ostream* os) { *os << c.name; }

class BrokenBody : public ::testing::TestWithParam<BrokenBodyCase> {};

TEST_P(BrokenBody, IsDecodeForJsonAndNetworkForMedia) {
  using Way = BrokenBodyCase::Way;
  HttpFixture server([&](const FixtureRequest&, FixtureConnection& c) {
    // Six of the promised 100 bytes are sent. The trickle adds 93 spaces and a bracket, 94 bytes,
    // which completes both the length and the JSON after about 9.4 seconds; without the rate rule
    // the call would therefore succeed and the test fail.
    c.send(test::status_line(200) + "Content-Length: 100\r\n\r\n[1,2,3");
    switch (GetParam().way) {
      case Way::stall:
        c.stall();
        break;
      case Way::cut:
        c.close();
        break;
      case Way::trickle:
        // JSON to its end, should nothing end it before.
        c.trickle(std::string(93, ' ') + "]", std::chrono::milliseconds(100));
        break;
    }
  });
  auto client = stalling_client_for(server);
  auto json = get_json(client, "/api/v1/info");
  ASSERT_FALSE(json);
  // The status and headers had already arrived, so a JSON call reports a broken body as a decode
  // error, while the media download treats the same break as a network error.
  ASSERT_TRUE(json.error().decode()) << fmt_api_error(json.error());
  EXPECT_FALSE(json.error().decode()->text.starts_with("json: "));
  auto media = fetch_media(client, "abc");
  ASSERT_FALSE(media);
  ASSERT_TRUE(media.error().network()) << fmt_api_error(media.error());
  if (GetParam().way == Way::trickle) {
    EXPECT_EQ(fmt_api_error(media.error()),
              "cannot reach the server: the response body arrived slower than 1024 bytes a second over 300 ms");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenBody,
                         ::testing::Values(BrokenBodyCase{"cut", BrokenBodyCase::Way::cut},
                                           BrokenBodyCase{"stalled", BrokenBodyCase::Way::stall},
                                           BrokenBodyCase{"trickled", BrokenBodyCase::Way::trickle}),
                         [](const auto& p) { return std::string(p.param.name); });

// The rule every answer's body is held to, and the downloads' own: far
// below a poor link, over a window as long as the longest pause allowed.
TEST(HttpAgent, EveryBodyKeepsUpTheLowestRate) {
  const auto rate = api_agent_settings().lowest_body_rate;
  ASSERT_TRUE(rate);
  // Over the 60-second window this comes to 61440 bytes.
  EXPECT_EQ(rate->bytes_per_second, 1024u);
  EXPECT_EQ(rate->window, std::chrono::seconds(60));
  EXPECT_EQ(api_agent_settings().body_idle_timeout, std::chrono::seconds(60));
}

// libcurl by itself ignores HTTP_PROXY in capitals, so the agent has to read the variables on its
// own and pass the result on.
TEST(HttpAgent, ProxiesComeFromTheEnvironmentInEitherCase) {
  test::ProxyEnvironment env;
  HttpFixture proxy(answer_null);
  const std::string url = proxy.base_url();
  ::setenv("HTTP_PROXY", url.c_str(), 1);
  ::setenv("no_proxy", "skipped.invalid", 1);
  // Names under .invalid are reserved and do not resolve, so a successful call proves that the
  // proxy answered it. A proxied http request carries the whole URL as its target.
  auto client = new_api_client("http://kel.invalid", std::nullopt);
  ASSERT_TRUE(get_json(client, "/api/v1/info"));
  EXPECT_EQ(proxy.last_request().target, "http://kel.invalid/api/v1/info");
  auto skipped = new_api_client("http://skipped.invalid", std::nullopt);
  // no_proxy sends this call direct, where the name lookup fails; the proxy's count stays at one.
  EXPECT_FALSE(get_json(skipped, "/api/v1/info"));
  EXPECT_EQ(proxy.requests().size(), 1u);

  ::unsetenv("HTTP_PROXY");
  ::setenv("ALL_PROXY", url.c_str(), 1);
  http::Settings config = api_agent_settings();
  config.proxies = http::proxies_from_environment();
  EXPECT_EQ(config.proxies.all, url);
  EXPECT_EQ(config.proxies.http, "");
  EXPECT_EQ(config.proxies.none, "skipped.invalid");
  // The fixture is no real tunnel, so the call's result is dropped and just the CONNECT request is
  // examined. It names port 443 although the URL leaves it out.
  auto https = new_api_client("https://kel.invalid", std::nullopt, build_http_agent(config));
  (void)get_json(https, "/api/v1/info");
  EXPECT_EQ(proxy.last_request().method, "CONNECT");
  EXPECT_EQ(proxy.last_request().target, "kel.invalid:443");
}

// Unreserved characters pass unchanged and other bytes become %XX one by one, so the two UTF-8
// bytes of one letter give two escapes. Dots are escaped only when the whole segment is "." or
// "..", which URL handling would resolve as a step in the path; "..." has no such meaning.
TEST(PathSegment, EncodesEverythingThatCouldLeaveTheSegment) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"game-1_a.b~", "game-1_a.b~"},
           {"a/b", "a%2Fb"},
           {"?#% ", "%3F%23%25%20"},
           {".", "%2E"},
           {"..", "%2E%2E"},
           {"...", "..."},
           {"\xc3\xa9", "%C3%A9"},
           {"", ""},
       })
    EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(PathSegment, ClimbingIdsStayInsideTheirPath) {
  // Whether the calls succeed is irrelevant here, so a 404 will do; the recorded target is what
  // counts.
  HttpFixture server([](const FixtureRequest&, FixtureConnection& c) { c.respond(404, ""); });
  auto client = client_for(server);
  (void)fetch_game_detail(client, "..");
  EXPECT_EQ(server.last_request().target, "/api/v1/games/%2E%2E");
  (void)fetch_media(client, "../x y/?#%");
  // The leading dots stay as they are, because the escaped slash after them keeps the segment from
  // being "..".
  EXPECT_EQ(server.last_request().target, "/api/v1/media/..%2Fx%20y%2F%3F%23%25");
  (void)create_session(client, "a/b", 1, Platform::linux_x64);
  EXPECT_EQ(server.last_request().target, "/api/v1/games/a%2Fb/sessions");
}

}  // namespace
}  // namespace kel
