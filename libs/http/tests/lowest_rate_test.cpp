// The lowest rate of a body, against loopback servers that trickle, pause
// and take their time: a body that trickles ends as broken once a whole
// window has brought too little, while pauses that the rest of their window
// makes up for and a slow head are left alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "kel/http/agent.hpp"
#include "test_support.hpp"

namespace kel::http {
namespace {

using namespace test_support;
using std::chrono::milliseconds;

// How long a server keeps trickling when the client never ends the body.
constexpr auto kGiveUp = std::chrono::seconds(30);

std::string head_for(std::size_t length) {
  return test::status_line(200) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct RateCase {
  const char* name;
  LowestRate rule;
  // Sends the answer; `give_up` is set once the test has waited long enough.
  std::function<void(FixtureConnection&, const std::atomic<bool>& give_up)> serve;
  std::size_t length;  // of the body
  bool ends_broken;
};

TEST(LowestRate, EndsATrickleButNotPausesOrASlowHead) {
  const RateCase cases[] = {
      {"a byte each 50 ms", {1000, milliseconds(500)},
       [](FixtureConnection& c, const std::atomic<bool>& give_up) {
         c.send(head_for(100000));
         c.trickle(std::string(100000, 'x'), milliseconds(50), &give_up);
       },
       100000, true},
      {"a fast start, then a byte each 50 ms", {1000, milliseconds(500)},
       [](FixtureConnection& c, const std::atomic<bool>& give_up) {
         c.send(head_for(200000) + std::string(100000, 'x'));
         c.trickle(std::string(100000, 'x'), milliseconds(50), &give_up);
       },
       200000, true},
      {"bursts with pauses shorter than the window", {1000, milliseconds(2000)},
       [](FixtureConnection& c, const std::atomic<bool>&) {
         c.send(head_for(24000));
         for (int i = 0; i < 12; ++i) {
           std::this_thread::sleep_for(milliseconds(250));
           if (!c.send(std::string(2000, 'x'))) return;
         }
       },
       24000, false},
      {"a head that takes longer than the window", {1000, milliseconds(300)},
       [](FixtureConnection& c, const std::atomic<bool>&) {
         std::this_thread::sleep_for(milliseconds(1000));
         c.send(head_for(5) + "hello");
       },
       5, false},
  };
  for (const RateCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    std::atomic<bool> give_up{false};
    HttpFixture server([&](const FixtureRequest&, FixtureConnection& c) {
      rc.serve(c, give_up);
      c.close();
    });
    Settings settings;
    settings.lowest_body_rate = rc.rule;
    const Agent agent(settings);
    RecordingSink sink;
    auto sent = std::async(std::launch::async, [&] { return agent.send(get(server.base_url() + "/"), sink); });
    const bool ended = sent.wait_for(kGiveUp) == std::future_status::ready;
    give_up = true;
    auto answer = sent.get();
    EXPECT_TRUE(ended) << "the body was not ended";
    ASSERT_TRUE(answer) << answer.error().text;
    if (rc.ends_broken) {
      EXPECT_EQ(answer->body, BodyEnd::broken);
      EXPECT_EQ(answer->body_error, "the response body arrived slower than " +
                                        std::to_string(rc.rule.bytes_per_second) + " bytes a second over " +
                                        std::to_string(rc.rule.window.count()) + " ms");
      EXPECT_LT(sink.body.size(), rc.length);
    } else {
      EXPECT_EQ(answer->body, BodyEnd::complete) << answer->body_error;
      EXPECT_EQ(sink.body.size(), rc.length);
    }
  }
}

}  // namespace
}  // namespace kel::http
