// Redirects on loopback servers, followed as `curl -L` follows them: when a
// redirect's body is waited for, which method and body go on to which
// origin, and where a Location leads.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kel/http/agent.hpp"
#include "test_support.hpp"

namespace kel::http {
namespace {

using namespace test_support;

// Without the redirect's body the chain would wait for nothing: a bound, so
// that a transport that waits fails instead of hanging.
Settings bounded() {
  Settings settings;
  settings.header_timeout = std::chrono::seconds(30);
  return settings;
}

// A redirect's body is read only so that its connection can carry the next
// request. A connection that ends with the redirect is left at once, and a
// body that ends short of its length is no reason to stop.
TEST(Redirects, FollowedAsSoonAsTheirConnectionHasNoFurtherUse) {
  enum class Then { stalls, closes, serves_on };  // what the server does after the redirect
  struct Case {
    const char* path;
    std::string status_line;
    std::string rest;  // the header lines after Location, the blank line and the body sent
    Then then;
    bool same_connection;  // the landing request reuses the redirect's connection
  };
  const std::string found = "HTTP/1.1 302 Found\r\n";
  const Case cases[] = {
      {"/close", found, "Connection: close\r\nContent-Length: 100\r\n\r\nsome", Then::stalls, false},
      {"/listed-close", found, "Connection: Keep-Alive, Close\r\nContent-Length: 100\r\n\r\nsome", Then::stalls,
       false},
      {"/no-length", found, "\r\nsome", Then::stalls, false},
      {"/http10", "HTTP/1.0 302 Found\r\n", "Content-Length: 100\r\n\r\nsome", Then::stalls, false},
      {"/short", found, "Content-Length: 100\r\n\r\nten bytes!", Then::closes, false},
      {"/kept", found, "Content-Length: 12\r\n\r\na whole body", Then::serves_on, true},
      {"/chunked", found, "Transfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n0\r\n\r\n", Then::serves_on, true},
  };
  HttpFixture server([&](const FixtureRequest& r, FixtureConnection& conn) {
    for (const auto& c : cases) {
      if (r.target != c.path) continue;
      conn.send(c.status_line + "Location: /landed\r\n" + c.rest);
      if (c.then == Then::stalls) conn.stall();
      if (c.then == Then::closes) conn.close();
      return;
    }
    conn.respond(200, "landed");
  });
  const Agent agent(bounded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = server.requests().size();
    RecordingSink sink;
    auto answer = agent.send(get(server.base_url() + c.path), sink);
    EXPECT_TRUE(answer) << answer.error().text;
    if (!answer) continue;
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_EQ(answer->body, BodyEnd::complete);
    EXPECT_EQ(sink.body, "landed");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].target, "/landed");
    EXPECT_EQ(requests[before + 1].connection == requests[before].connection, c.same_connection);
  }
}

// A 301, 302 or 303 turns the request into a GET without a body before the
// origin rule judges it; a 307 or 308 keeps the body, which stays in its
// origin. A HEAD has no body to keep.
TEST(Redirects, ARequestChangedToGetMayLeaveItsOrigin) {
  HttpFixture other([](const FixtureRequest&, FixtureConnection& c) { c.respond(200, "other"); });
  HttpFixture server([&](const FixtureRequest& r, FixtureConnection& c) {
    c.respond(std::stoi(r.target.substr(1)), "", {"Location: " + other.base_url() + "/landed"});
  });
  const Agent agent(bounded());
  struct Case {
    const char* method;
    int status;
    const char* lands_as;  // empty: refused
  };
  const Case cases[] = {
      {"POST", 301, "GET"}, {"POST", 302, "GET"}, {"POST", 303, "GET"}, {"PUT", 303, "GET"},
      {"POST", 307, ""},    {"POST", 308, ""},    {"PUT", 302, ""},     {"HEAD", 307, "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    Request request = get(server.base_url() + "/" + std::to_string(c.status));
    request.method = c.method;
    if (request.method != "HEAD") request.body = "the password";
    const auto landed_before = other.requests().size();
    RecordingSink sink;
    auto answer = agent.send(request, sink);
    if (std::string(c.lands_as).empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, "the server redirected the request to another origin (http://127.0.0.1:" +
                                         std::to_string(other.port()) + "); a request with a body is not sent on");
      EXPECT_EQ(other.requests().size(), landed_before);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, 200);
    const FixtureRequest landed = other.last_request();
    EXPECT_EQ(landed.method, c.lands_as);
    EXPECT_EQ(landed.body, "");
    EXPECT_FALSE(landed.header("Content-Length"));
  }
}

// A Location is resolved as a reference, its dot segments removed; the
// caller's own address goes out as written.
TEST(Redirects, ALocationLosesItsDotSegments) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target.ends_with("/start")) {
      c.respond(302, "", {"Location: " + r.header("X-Location").value_or("")});
    } else {
      c.respond(200, "landed");
    }
  });
  const std::string origin = server.base_url();
  struct Case {
    std::string start;  // path of the caller's address
    std::string location;
    std::string lands;  // the target requested after the redirect
  };
  const Case cases[] = {
      {"/start", "/p/../q", "/q"},
      {"/start", "/p/./q/../../r/", "/r/"},
      {"/a/b/start", "../x/./y", "/a/x/y"},
      {"/start", origin + "/p/../q?next=/../z", "/q?next=/../z"},
      {"/a/../b/start", "d", "/b/d"},
      {"/start", "/../../q", "/q"},
  };
  const Agent agent(bounded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " -> " + c.location);
    Request request = get(origin + c.start);
    request.headers = {"X-Location: " + c.location};
    RecordingSink sink;
    auto answer = agent.send(request, sink);
    ASSERT_TRUE(answer) << answer.error().text;
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, c.start);
    EXPECT_EQ(requests.back().target, c.lands);
  }
}

}  // namespace
}  // namespace kel::http
