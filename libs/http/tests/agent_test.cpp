// The transport on loopback servers: the final answer's head reaches the
// caller as the server sent it (through a CONNECT proxy too), the sink sees
// only the final answer's body, and each setting reaches the request.

#include "kel/http/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kel/http/memory_body.hpp"
#include "kel/testing/connect_proxy.hpp"
#include "kel/testing/forward_proxy.hpp"
#include "kel/testing/http_fixture.hpp"
#include "kel/testing/proxy_environment.hpp"
#include "kel/testing/tls_fixture.hpp"
#include "test_support.hpp"

namespace kel::http {
namespace {

using namespace test_support;

// What a server behind the proxy answers, by path.
test::TlsAnswer answer_by_path(const test::TlsRequest& r) {
  if (r.target == "/ok") return {200, {{"X-Answer", "final"}}, "hello"};
  if (r.target == "/empty") return {204, {}, ""};
  if (r.target == "/expired") return {401, {}, R"({"error":"unauthorized"})"};
  if (r.target == "/missing") return {404, {}, "not here"};
  if (r.target == "/broken") return {500, {}, R"({"error":"boom","message":"Broken"})"};
  if (r.target == "/moved") return {302, {{"Location", "/ok"}}, "moved"};
  return {400, {}, ""};
}

TEST(ConnectProxy, FinalAnswersArriveAsTheServerSentThem) {
  test::TlsFixture server(answer_by_path);
  test::ConnectProxy proxy;
  Settings settings;
  settings.ca_file = server.ca_file();
  settings.proxies.https = proxy.url();
  const Agent agent(settings);
  struct Case {
    const char* path;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"/ok", 200, "hello"},
      {"/empty", 204, ""},
      {"/expired", 401, R"({"error":"unauthorized"})"},
      {"/missing", 404, "not here"},
      {"/broken", 500, R"({"error":"boom","message":"Broken"})"},
      {"/moved", 200, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    auto answer = agent.send(get(server.base_url() + c.path), sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, c.status);
    EXPECT_EQ(answer->body, BodyEnd::complete);
    EXPECT_EQ(sink.opened, std::vector<std::uint16_t>{c.status});
    EXPECT_EQ(sink.body, c.body);
    // The proxy's own header line is no header of the answer.
    EXPECT_EQ(answer->head.header("Proxy-Agent"), nullptr);
    if (c.status == 200) {
      ASSERT_NE(answer->head.header("x-answer"), nullptr);
      EXPECT_EQ(answer->head.header("x-answer")->value, "final");
    }
  }
  EXPECT_GE(proxy.tunnels(), 1);
  for (const auto& line : proxy.requests()) EXPECT_EQ(line.rfind("CONNECT 127.0.0.1:", 0), 0u) << line;
  EXPECT_EQ(server.requests().size(), std::size(cases) + 1);  // the redirect took two
}

TEST(ConnectProxy, ARefusedTunnelIsNoAnswer) {
  test::TlsFixture server(answer_by_path);
  HttpFixture refusing([](const FixtureRequest&, FixtureConnection& c) {
    c.respond(403, "no tunnel");
    c.close();
  });
  Settings settings;
  settings.ca_file = server.ca_file();
  settings.proxies.https = refusing.base_url();
  RecordingSink sink;
  auto answer = Agent(settings).send(get(server.base_url() + "/ok"), sink);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Failure::Kind::transport);
  EXPECT_TRUE(sink.opened.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(FinalAnswer, InterimAnswersAndFollowedRedirectsAreNotIt) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/continue") {
      c.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
      c.respond(404, "gone");
    } else if (r.target == "/hop") {
      c.respond(302, "moved", {"Location: /landed", "X-Hop: 1"});
    } else {
      c.respond(200, "landed", {"X-Landed: 1"});
    }
  });
  const Agent agent(Settings{});
  struct Case {
    const char* path;
    std::uint16_t status;
    std::string body;
    const char* header;  // present on the final answer
    const char* absent;  // only on an earlier one
  };
  for (const auto& c : {Case{"/continue", 404, "gone", "Content-Length", "Link"},
                        Case{"/hop", 200, "landed", "X-Landed", "X-Hop"}}) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    auto answer = agent.send(get(server.base_url() + c.path), sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, c.status);
    EXPECT_EQ(sink.opened, std::vector<std::uint16_t>{c.status});
    EXPECT_EQ(sink.body, c.body);
    EXPECT_NE(answer->head.header(c.header), nullptr);
    EXPECT_EQ(answer->head.header(c.absent), nullptr);
  }
}

// A header line that looks like a status line is still a header: only the
// first line of a head starts one.
TEST(FinalAnswer, OnlyTheFirstLineOfAHeadIsItsStatusLine) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/named") {
      c.send("HTTP/1.1 200 OK\r\nX-Before: 1\r\nHTTP/1.1: 302 Found\r\nX-After: 2\r\nContent-Length: 4\r\n\r\nbody");
    } else if (r.target == "/hop") {
      c.send("HTTP/1.1 302 Found\r\nLocation: /landed\r\nHTTP/1.1: 200 OK\r\nContent-Length: 5\r\n\r\nmoved");
    } else {
      c.respond(200, "landed", {"X-Landed: 1"});
    }
  });
  const Agent agent(Settings{});
  struct Case {
    const char* path;
    std::string body;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"/named", "body", {"X-Before", "HTTP/1.1", "X-After", "Content-Length"}},
      {"/hop", "landed", {"X-Landed", "Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    auto answer = agent.send(get(server.base_url() + c.path), sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_EQ(sink.opened, std::vector<std::uint16_t>{200});
    EXPECT_EQ(sink.body, c.body);
    std::vector<std::string> names;
    for (const auto& h : answer->head.headers) names.push_back(h.name);
    EXPECT_EQ(names, c.headers);
  }
}

TEST(FinalAnswer, TheSinkDecidesAboutTheBody) {
  HttpFixture server([](const FixtureRequest&, FixtureConnection& c) { c.respond(200, std::string(100000, 'b')); });
  const Agent agent(Settings{});

  RecordingSink declining;
  declining.accept = false;
  auto declined = agent.send(get(server.base_url() + "/x"), declining);
  ASSERT_TRUE(declined) << declined.error().text;
  EXPECT_EQ(declined->head.status, 200);
  EXPECT_EQ(declined->body, BodyEnd::declined);
  EXPECT_TRUE(declining.body.empty());

  RecordingSink stopping;
  stopping.stop_after = 1000;
  auto stopped = agent.send(get(server.base_url() + "/x"), stopping);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(stopped->body, BodyEnd::stopped);
  EXPECT_LE(stopping.body.size(), 1000u);

  RecordingSink whole;
  auto complete = agent.send(get(server.base_url() + "/x"), whole);
  ASSERT_TRUE(complete) << complete.error().text;
  EXPECT_EQ(complete->body, BodyEnd::complete);
  EXPECT_EQ(whole.body.size(), 100000u);
}

TEST(MemoryBody, KeepsTheLimitChosenByStatus) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/error") {
      c.respond(500, "an error body");
    } else {
      c.respond(200, std::string(std::stoul(r.target.substr(1)), 'x'));
    }
  });
  const Agent agent(Settings{});
  BodyLimit limit = [](std::uint16_t status) -> std::optional<std::size_t> {
    if (status == 500) return std::nullopt;
    return 10;
  };
  auto at_limit = fetch(agent, get(server.base_url() + "/10"), limit);
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ(at_limit->body_state, BodyState::complete);
  EXPECT_EQ(at_limit->body, std::string(10, 'x'));

  auto over = fetch(agent, get(server.base_url() + "/11"), limit);
  ASSERT_TRUE(over) << over.error().text;
  EXPECT_EQ(over->body_state, BodyState::too_large);
  EXPECT_EQ(over->body_error, "response body is longer than 10 bytes");
  EXPECT_TRUE(over->body.empty());

  auto skipped = fetch(agent, get(server.base_url() + "/error"), limit);
  ASSERT_TRUE(skipped) << skipped.error().text;
  EXPECT_EQ(skipped->status, 500);
  EXPECT_EQ(skipped->body_state, BodyState::skipped);
}

TEST(Addresses, OnlyHttpAndHttpsAndCredentialsAsSet) {
  struct Case {
    std::string url;
    UrlCredentials credentials;
    std::string expected;  // the address used, or the refusal
    bool usable;
  };
  const Case cases[] = {
      {"http://h/a/../b?q#f", UrlCredentials::sent, "http://h/a/../b?q#f", true},
      {"https://user:pw@h:8443/x", UrlCredentials::sent, "https://user:pw@h:8443/x", true},
      {"https://user:pw@h:8443/x", UrlCredentials::dropped, "https://h:8443/x", true},
      {"HTTP://h/x", UrlCredentials::dropped, "http://h/x", true},
      {"ftp://127.0.0.1/x", UrlCredentials::sent, "not an http or https address: ftp://127.0.0.1/x", false},
      {"file:///etc", UrlCredentials::sent, "not an http or https address: file:///etc", false},
      {"", UrlCredentials::sent, "not a valid address: ", false},
      {"/api/v1/info", UrlCredentials::sent, "not a valid address: /api/v1/info", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = usable_url(c.url, c.credentials);
    ASSERT_EQ(url.has_value(), c.usable);
    if (url) {
      EXPECT_EQ(*url, c.expected);
    } else {
      EXPECT_EQ(url.error().text, c.expected);
      EXPECT_EQ(url.error().kind, Failure::Kind::address);
    }
  }
  RecordingSink sink;
  auto refused = Agent(Settings{}).send(get("ftp://127.0.0.1/x"), sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::address);
}

TEST(Settings, UserAgentAndCredentialsReachTheRequestAsSet) {
  HttpFixture server([](const FixtureRequest&, FixtureConnection& c) { c.respond(200, ""); });
  const std::string with_user = "http://someone:secret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  RecordingSink sink;

  ASSERT_TRUE(Agent(Settings{}).send(get(with_user), sink));
  EXPECT_FALSE(server.last_request().header("User-Agent"));
  EXPECT_TRUE(server.last_request().header("Authorization"));

  Settings settings;
  settings.user_agent = "kel/9";
  settings.url_credentials = UrlCredentials::dropped;
  ASSERT_TRUE(Agent(settings).send(get(with_user), sink));
  EXPECT_EQ(server.last_request().header("User-Agent"), "kel/9");
  EXPECT_FALSE(server.last_request().header("Authorization"));
}

// The ways of writing an https address that libcurl reads as https.
std::vector<std::string> https_spellings(const std::string& base_url) {
  const std::string host = base_url.substr(std::string("https://").size());
  return {base_url, "HTTPS://" + host, "https:/" + host, "https:///" + host};
}

TEST(Redirects, HttpsNeverFallsBackToHttp) {
  HttpFixture plain([](const FixtureRequest&, FixtureConnection& c) { c.respond(200, "plain"); });
  test::TlsFixture tls([&](const test::TlsRequest&) -> test::TlsAnswer {
    return {302, {{"Location", plain.base_url() + "/landed"}}, ""};
  });
  Settings settings;
  settings.ca_file = tls.ca_file();
  const auto spellings = https_spellings(tls.base_url());
  for (const auto& base : spellings) {
    SCOPED_TRACE(base);
    RecordingSink sink;
    auto answer = Agent(settings).send(get(base + "/down"), sink);
    ASSERT_FALSE(answer);
    // Its own kind, so that a caller can say so in its own words.
    EXPECT_EQ(answer.error().kind, Failure::Kind::left_https) << answer.error().text;
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(sink.opened.empty());
  }
  EXPECT_EQ(tls.requests().size(), spellings.size());
}

TEST(ConnectProxy, TunnelsEveryAddressThatLibcurlReadsAsHttps) {
  test::TlsFixture server(answer_by_path);
  test::ConnectProxy proxy;
  Settings settings;
  settings.ca_file = server.ca_file();
  settings.proxies.https = proxy.url();
  std::size_t tunnelled = 0;
  for (const auto& base : https_spellings(server.base_url())) {
    SCOPED_TRACE(base);
    RecordingSink sink;
    auto answer = Agent(settings).send(get(base + "/ok"), sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_EQ(proxy.requests().size(), ++tunnelled);
  }
}

// What a followed redirect sends, as libcurl sends it when it follows one
// itself: the method that the status allows, and the first address's
// credentials and "Authorization" and "Cookie" headers only to its origin.
TEST(Redirects, EachFollowedRequestSendsWhatLibcurlWouldSend) {
  HttpFixture other([](const FixtureRequest&, FixtureConnection& c) { c.respond(200, "other"); });
  HttpFixture server([&](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/away") {
      c.respond(307, "", {"Location: " + other.base_url() + "/landed"});
    } else if (r.target == "/here") {
      c.respond(307, "", {"Location: /landed"});
    } else if (r.target == "/self") {
      c.respond(302, "", {"Location: http://127.0.0.1:" + std::to_string(server.port()) + "/landed"});
    } else if (r.target.starts_with("/status/")) {
      c.respond(std::stoi(r.target.substr(8)), "", {"Location: /landed"});
    } else {
      c.respond(200, "landed");
    }
  });
  const Agent agent(Settings{});

  struct Method {
    int status;
    const char* method;  // of the request that lands
    bool body;
  };
  for (const auto& m : {Method{301, "GET", false}, Method{302, "GET", false}, Method{303, "GET", false},
                        Method{307, "POST", true}, Method{308, "POST", true}}) {
    SCOPED_TRACE(m.status);
    Request post = get(server.base_url() + "/status/" + std::to_string(m.status));
    post.method = "POST";
    post.body = "the body";
    RecordingSink sink;
    auto answer = agent.send(post, sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(sink.body, "landed");
    const FixtureRequest landed = server.last_request();
    EXPECT_EQ(landed.target, "/landed");
    EXPECT_EQ(landed.method, m.method);
    EXPECT_EQ(landed.body, m.body ? "the body" : "");
  }

  const std::string with_user = "http://someone:secret@127.0.0.1:" + std::to_string(server.port());
  struct Origin {
    std::string url;
    const HttpFixture* lands;
    bool credentials;  // the landing request carries them
  };
  const Origin origins[] = {
      {server.base_url() + "/here", &server, true},
      {server.base_url() + "/self", &server, true},
      {server.base_url() + "/away", &other, false},
      {with_user + "/here", &server, true},
      {with_user + "/self", &server, true},
      {with_user + "/away", &other, false},
  };
  for (const auto& o : origins) {
    SCOPED_TRACE(o.url);
    Request request = get(o.url);
    const bool in_url = o.url.find('@') != std::string::npos;
    if (!in_url) request.headers = {"Authorization: Bearer t", "Cookie: c=1"};
    RecordingSink sink;
    auto answer = agent.send(request, sink);
    ASSERT_TRUE(answer) << answer.error().text;
    const FixtureRequest landed = o.lands->last_request();
    EXPECT_EQ(landed.target, "/landed");
    EXPECT_EQ(landed.header("Authorization").has_value(), o.credentials);
    if (!in_url) {
      EXPECT_EQ(landed.header("Cookie").has_value(), o.credentials);
    }
  }
}

// The total time-out bounds the whole chain, not each request of it, and
// its text names the time of the whole chain.
TEST(Redirects, TheTotalTimeOutCoversEveryRequest) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a slow server, not a wait of the test
    c.respond(302, "", {"Location: " + std::string(r.target == "/a" ? "/b" : "/a")});
  });
  Settings settings;
  settings.total_timeout = std::chrono::milliseconds(400);
  RecordingSink sink;
  auto answer = Agent(settings).send(get(server.base_url() + "/a"), sink);
  ASSERT_FALSE(answer);
  const std::string& text = answer.error().text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_LT(server.requests().size(), 10u);
  const auto after = text.find("after ");
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_GE(std::stol(text.substr(after + 6)), 400) << text;
}

TEST(Cancel, EndsATransferThatWaits) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/body") c.send(test::status_line(200) + "Content-Length: 100\r\n\r\nsome");
    c.stall();
  });
  const Agent agent(Settings{});
  for (const char* path : {"/head", "/body"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> cancel{false};
    Request request = get(server.base_url() + path);
    request.cancel = &cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel = true;
    });
    RecordingSink sink;
    auto answer = agent.send(request, sink);
    canceller.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Failure::Kind::cancelled);
  }
}

std::vector<std::string> since(const std::vector<std::string>& lines, std::size_t seen) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end()};
}

// Each request of a redirect chain goes through the proxy that the
// environment names for its own scheme, unless its own host is excepted.
TEST(Proxies, EachRequestOfARedirectChainTakesTheProxyOfItsOwnScheme) {
  test::TlsFixture secure([](const test::TlsRequest&) -> test::TlsAnswer { return {200, {}, "secure"}; });
  HttpFixture other([](const FixtureRequest&, FixtureConnection& c) { c.respond(200, "other"); });
  HttpFixture plain([&](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/to-https") {
      c.respond(302, "", {"Location: " + secure.base_url() + "/landed"});
    } else {
      c.respond(302, "", {"Location: http://localhost:" + std::to_string(other.port()) + "/landed"});
    }
  });
  test::ForwardProxy forward;
  test::ConnectProxy tunnel;
  const std::string to_https = plain.base_url() + "/to-https";
  const std::string to_localhost = plain.base_url() + "/to-localhost";
  const std::string connect = "CONNECT " + secure.base_url().substr(8) + " HTTP/1.1";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    std::string url;
    std::vector<std::string> forwarded;  // request lines the http proxy saw
    std::vector<std::string> tunnelled;  // and the https proxy
  };
  const Case cases[] = {
      {"https proxy only", {{"HTTPS_PROXY", tunnel.url()}}, to_https, {}, {connect}},
      {"http proxy only", {{"http_proxy", forward.url()}}, to_https, {"GET " + to_https + " HTTP/1.1"}, {}},
      {"both", {{"HTTP_PROXY", forward.url()}, {"https_proxy", tunnel.url()}}, to_https,
       {"GET " + to_https + " HTTP/1.1"}, {connect}},
      {"all_proxy for https", {{"http_proxy", forward.url()}, {"ALL_PROXY", tunnel.url()}}, to_https,
       {"GET " + to_https + " HTTP/1.1"}, {connect}},
      {"all_proxy for http", {{"all_proxy", forward.url()}, {"HTTPS_PROXY", tunnel.url()}}, to_https,
       {"GET " + to_https + " HTTP/1.1"}, {connect}},
      {"second host excepted", {{"HTTP_PROXY", forward.url()}, {"no_proxy", "localhost"}}, to_localhost,
       {"GET " + to_localhost + " HTTP/1.1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProxyEnvironment env;
    for (const auto& [name, value] : c.environment) ::setenv(name, value.c_str(), 1);
    Settings settings;
    settings.ca_file = secure.ca_file();
    settings.proxies = proxies_from_environment();
    const std::size_t forwarded = forward.requests().size();
    const std::size_t tunnelled = tunnel.requests().size();
    RecordingSink sink;
    auto answer = Agent(settings).send(get(c.url), sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_EQ(sink.body, c.url == to_https ? "secure" : "other");
    EXPECT_EQ(since(forward.requests(), forwarded), c.forwarded);
    EXPECT_EQ(since(tunnel.requests(), tunnelled), c.tunnelled);
  }
  EXPECT_EQ(plain.requests().size(), std::size(cases));
}

TEST(Proxies, ComeFromTheEnvironmentInEitherCase) {
  test::ProxyEnvironment env;
  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("https_proxy", "http://lower:2", 1);
  ::setenv("HTTPS_PROXY", "http://upper:2", 1);
  ::setenv("ALL_PROXY", "http://all:3", 1);
  ::setenv("no_proxy", "skipped.invalid", 1);
  Proxies proxies = proxies_from_environment();
  EXPECT_EQ(proxies.http, "http://upper:1");
  EXPECT_EQ(proxies.https, "http://lower:2");
  EXPECT_EQ(proxies.all, "http://all:3");
  EXPECT_EQ(proxies.none, "skipped.invalid");
  EXPECT_EQ(proxies.for_scheme(true), "http://lower:2");
  proxies.https.clear();
  EXPECT_EQ(proxies.for_scheme(true), "http://all:3");
  EXPECT_EQ(proxies.for_scheme(false), "http://upper:1");
}

}  // namespace
}  // namespace kel::http
