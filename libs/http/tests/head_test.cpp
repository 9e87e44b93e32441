// Heads on loopback servers: the header lines that make the fields of an
// answer (continuations and lines that name nothing), and HEAD requests,
// whose answers have a head alone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kel/http/agent.hpp"
#include "test_support.hpp"

namespace kel::http {
namespace {

using namespace test_support;

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const Head& head) {
  Fields out;
  for (const auto& h : head.headers) out.emplace_back(h.name, h.value);
  return out;
}

// A line that begins with a blank continues the field before it; a line
// with a blank before its colon is no field, and what continues it neither.
TEST(HeadLines, ContinuationsJoinTheirFieldAndBlanksBeforeAColonNameNothing) {
  struct Case {
    const char* name;
    std::string lines;  // between the status line and Content-Length
    Fields fields;      // before Content-Length
    const char* content_type;
  };
  const Case cases[] = {
      {"a continuation with a colon",
       "X-Note: a\r\n Content-Type: text/evil\r\nContent-Type: text/plain\r\n",
       {{"X-Note", "a Content-Type: text/evil"}, {"Content-Type", "text/plain"}},
       "text/plain"},
      {"continuations by tab and by blanks",
       "X-Note: one\r\n\ttwo\r\n   three  \r\n",
       {{"X-Note", "one two three"}},
       nullptr},
      {"a continuation of an empty value", "X-Note:\r\n more\r\n", {{"X-Note", "more"}}, nullptr},
      {"a blank before the colon",
       "Content-Type : text/evil\r\n continued\r\nX-Note: a\r\n",
       {{"X-Note", "a"}},
       nullptr},
      {"a blank inside the name", "Content Type: text/evil\r\n", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture server([&](const FixtureRequest&, FixtureConnection& conn) {
      conn.send("HTTP/1.1 200 OK\r\n" + c.lines + "Content-Length: 4\r\n\r\nbody");
    });
    RecordingSink sink;
    auto answer = Agent(Settings{}).send(get(server.base_url() + "/x"), sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(sink.body, "body");
    Fields expected = c.fields;
    expected.emplace_back("Content-Length", "4");
    EXPECT_EQ(fields_of(answer->head), expected);
    const Header* type = answer->head.header("Content-Type");
    if (c.content_type != nullptr) {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(type->value, c.content_type);
    } else {
      EXPECT_EQ(type, nullptr);
    }
  }
}

// "Location : /landed" names no Location: the redirect is the final answer,
// as libcurl reads it too.
TEST(HeadLines, ALocationWithABlankBeforeItsColonIsNotFollowed) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/landed") {
      c.respond(200, "landed");
    } else {
      c.send("HTTP/1.1 302 Found\r\nLocation : /landed\r\nContent-Length: 5\r\n\r\nmoved");
    }
  });
  RecordingSink sink;
  auto answer = Agent(Settings{}).send(get(server.base_url() + "/moved"), sink);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->head.status, 302);
  EXPECT_EQ(sink.body, "moved");
  EXPECT_EQ(answer->head.header("Location"), nullptr);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A HEAD goes out with no body and no body framing, and its answer, whose
// Content-Length describes a body that is not sent, ends with its head; a
// redirect of a HEAD is followed as a HEAD.
TEST(HeadRequests, SendNoBodyAndWaitForNone) {
  HttpFixture server([](const FixtureRequest& r, FixtureConnection& c) {
    if (r.target == "/moved") {
      c.send("HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: 5\r\n\r\n");
    } else {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Size: 100\r\n\r\n");
    }
  });
  Settings settings;
  // Only a transport that waits for the absent body meets these.
  settings.header_timeout = std::chrono::seconds(30);
  settings.body_idle_timeout = std::chrono::seconds(30);
  const Agent agent(settings);
  for (const char* path : {"/file", "/moved"}) {
    SCOPED_TRACE(path);
    const auto before = server.requests().size();
    Request request = get(server.base_url() + path);
    request.method = "HEAD";
    RecordingSink sink;
    auto answer = agent.send(request, sink);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_EQ(answer->body, BodyEnd::complete);
    EXPECT_EQ(sink.body, "");
    ASSERT_NE(answer->head.header("X-Size"), nullptr);
    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    for (auto i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "HEAD");
      EXPECT_FALSE(requests[i].header("Content-Length"));
      EXPECT_FALSE(requests[i].header("Content-Type"));
    }
    EXPECT_EQ(requests.back().target, "/file");
  }
}

}  // namespace
}  // namespace kel::http
