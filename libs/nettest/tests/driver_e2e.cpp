// The whole self-test against the devserver and its UDP relay as a real
// process, with one run per relay switch.

#include <gtest/gtest.h>

#include <thread>

#include "kel/devserver/testing/devserver_process.hpp"
#include "kel/nettest/driver.hpp"

namespace kel::nettest {
namespace {

using namespace std::chrono_literals;
using devserver::testing::DevServerOptions;
using devserver::testing::DevServerProcess;
using net::Clock;
using net::EngineEvent;
using net::Received;
using net::SendResult;

struct TestRun {
  NetTestReport report;
  std::vector<std::string> lines;
};

// Each test gets a devserver with its relay switched on and a signed-in client. A test changes the
// relay's behaviour through set_relay first and then calls run, which drives the whole self-test
// and keeps both the report and the progress lines.
class SelfTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the address of a running server, and the self-test needs a
  // login because the ticket request is refused without one. A failed ASSERT in here keeps the
  // test body from running.
  void SetUp() override {
    DevServerOptions options;
    options.relay = true;
    auto started = DevServerProcess::start(options);
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    client_ = new_api_client(server_->base_url(), std::nullopt);
    auto user = api_login(client_, "tester", "tester");
    ASSERT_TRUE(user) << fmt_api_error(user.error());
  }

  // Uses EXPECT because ASSERT can only return from a void function. If the self-test fails, the
  // caller gets a default report together with the lines collected up to then.
  TestRun run() {
    TestRun out;
    auto report = run_net_self_test(client_, [&](const std::string& line) { out.lines.push_back(line); });
    EXPECT_TRUE(report) << fmt_api_error(report.error());
    if (report) out.report = std::move(*report);
    return out;
  }

  // The reference points into the run passed in, so that run has to be a named variable that
  // outlives it. With an empty list, at(0) throws instead of reading past the end.
  const NetRelayReport& only_relay(const TestRun& r) {
    EXPECT_EQ(r.report.relays.size(), 1u);
    return r.report.relays.at(0);
  }

  // Optional because the process is started in SetUp, where a failure can be asserted. Members are
  // destroyed in reverse order, so the client goes before the server it talks to.
  std::optional<DevServerProcess> server_;
  ApiClient client_;
};

TEST_F(SelfTest, PassesEveryStepThroughTheRelay) {
  TestRun r = run();
  const NetRelayReport& relay = only_relay(r);
  EXPECT_TRUE(r.report.ok) << write_net_test_report(r.report);
  EXPECT_TRUE(r.report.summary.starts_with("Ready for online play: ")) << r.report.summary;
  EXPECT_TRUE(r.report.server.ok);
  EXPECT_EQ(r.report.server.detail, server_->base_url());
  EXPECT_EQ(relay.id, "local");
  EXPECT_EQ(relay.addr, server_->relay_addr());
  EXPECT_EQ(relay.dns.detail, server_->relay_addr());
  EXPECT_EQ(relay.bind.detail, "The relay answered over UDP.");
  EXPECT_EQ(relay.connect.detail, "Packets pass through the relay.");
  // Checks that each step recorded a time, not how long it took; a time of 0.0 would pass too.
  EXPECT_TRUE(relay.bind.ms && relay.connect.ms && relay.dns.ms);
  ASSERT_TRUE(relay.ping);
  EXPECT_EQ(relay.ping->sent, 50u);
  EXPECT_EQ(relay.ping->received, 50u);
  EXPECT_EQ(relay.ping->loss_pct, 0.0);
  EXPECT_EQ(relay.large->detail, "5/5 1152-byte packets made it there and back.");
  EXPECT_EQ(relay.burst->detail, "200/200 packets of 1100 bytes sent at once arrived.");
  EXPECT_EQ(relay.nat, "No NAT: this machine's address is public. Direct connections should work.");
  ASSERT_TRUE(relay.public_addr && relay.local_addr);
  // Nothing on this machine rewrites the address, so the relay sees the very address and port the
  // socket has, which is what gives the "No NAT" verdict above.
  EXPECT_EQ(*relay.public_addr, *relay.local_addr);

  // The comparison is exact, so a step added, dropped, reworded or moved in the self-test has to
  // be changed here as well.
  const std::vector<std::string> want = {"Reaching the server…",
                                         "Asking the server for relay tickets…",
                                         "Looking up " + server_->relay_addr() + "…",
                                         "Binding on relay local…",
                                         "Connecting two test sockets through the relay…",
                                         "Measuring round trips…",
                                         "Sending full-size packets…",
                                         "Sending a burst…"};
  EXPECT_EQ(r.lines, want);
}

TEST_F(SelfTest, SilentRelayFailsTheBind) {
  ASSERT_TRUE(server_->set_relay({{"silent", true}}));
  TestRun r = run();
  const NetRelayReport& relay = only_relay(r);
  std::string port = server_->relay_addr().substr(server_->relay_addr().rfind(':') + 1);
  std::string want = "No answer from the relay over UDP within 3 s. A firewall or the network is blocking outgoing "
                     "UDP to port " + port + ", or the relay is down.";
  EXPECT_EQ(relay.bind, (NetCheck{false, std::nullopt, want}));
  // The connect step is not tried after a failed bind, so it still equals a default check: not ok,
  // no time, empty text.
  EXPECT_EQ(relay.connect, NetCheck{});
  EXPECT_FALSE(relay.public_addr || relay.nat || relay.local_addr || relay.ping || relay.large || relay.burst);
  EXPECT_EQ(r.report.summary, want);
  EXPECT_EQ(r.lines.size(), 4u);  // nothing after "Binding on relay"
}

TEST_F(SelfTest, LossFailsTheBurst) {
  // With a tenth of the packets lost, a burst of 200 arriving whole is practically impossible: 0.9
  // to the power of 200 is below one in a billion.
  ASSERT_TRUE(server_->set_relay({{"loss", 0.1}}));
  TestRun r = run();
  const NetRelayReport& relay = only_relay(r);
  ASSERT_TRUE(relay.burst);
  EXPECT_FALSE(relay.burst->ok);
  // How many packets arrive differs from run to run, so only the fixed end of the text is
  // compared.
  EXPECT_TRUE(relay.burst->detail.ends_with(" packets of 1100 bytes sent at once arrived. Bursts of game traffic will lose packets."))
      << relay.burst->detail;
  EXPECT_LT(relay.ping->received, 50u);
  EXPECT_GT(relay.ping->loss_pct, 0.0);
  EXPECT_FALSE(r.report.ok);
}

TEST_F(SelfTest, LargePacketsDroppedFailTheFullSizeCheck) {
  // The limit lies between the two sizes under test: 1136 bytes fit within 1150, 1152 do not. Only
  // the full-size check can fail, and its text must become the summary.
  ASSERT_TRUE(server_->set_relay({{"max_size", 1150}}));
  TestRun r = run();
  const NetRelayReport& relay = only_relay(r);
  std::string want = "Small packets pass but 1152-byte ones do not: something on the path drops large UDP packets.";
  EXPECT_EQ(relay.large, (NetCheck{false, std::nullopt, want}));
  EXPECT_TRUE(relay.burst->ok);  // 1136-byte datagrams still pass
  EXPECT_EQ(r.report.summary, want);
}

TEST_F(SelfTest, ReportedAddressGivesEachNatVerdict) {
  // Only the address is replaced here, not the port. The port therefore still matches the local
  // one, which reads as a NAT that keeps ports.
  ASSERT_TRUE(server_->set_relay({{"public_ip", "203.0.113.5"}}));
  TestRun keeps = run();
  EXPECT_EQ(only_relay(keeps).nat, "Behind a NAT that keeps ports. Direct connections usually work.");
  // The port is picked anew for each run, so the comparison stops at the colon.
  EXPECT_TRUE(only_relay(keeps).public_addr->starts_with("203.0.113.5:"));
  EXPECT_TRUE(keeps.report.ok);

  // Port 1 is not the port the test socket is bound to, so the same address now reads as a NAT
  // that changes ports.
  ASSERT_TRUE(server_->set_relay({{"public_ip", "203.0.113.5"}, {"public_port", 1}}));
  TestRun changes = run();
  EXPECT_EQ(only_relay(changes).nat, "Behind a NAT that changes ports. Direct connections may not work; the relay will.");
  EXPECT_EQ(only_relay(changes).public_addr, "203.0.113.5:1");
}

TEST_F(SelfTest, AddedDelayShowsInTheRoundTrips) {
  ASSERT_TRUE(server_->set_relay({{"delay_ms", 40}}));
  TestRun r = run();
  const NetRelayReport& relay = only_relay(r);
  ASSERT_TRUE(relay.ping);
  // The minimum is checked because even the fastest reply must carry the delay twice: 2 x 40 = 80
  // ms. Delay alone does not fail the test, so the report stays ok.
  EXPECT_GE(relay.ping->min_ms, 80.0);  // two forwards per round trip
  EXPECT_TRUE(r.report.ok) << write_net_test_report(r.report);
}

// Two test sockets on engines of their own, and the relay forgetting them:
// both are told, register again and pass data once more.
TEST_F(SelfTest, ForgottenRegistrationsComeBack) {
  auto tickets = net_selftest(client_);
  ASSERT_TRUE(tickets);
  ASSERT_EQ(tickets->relays.size(), 1u);
  auto test = read_test_description(tickets->relays[0]);
  ASSERT_TRUE(test);
  auto relay_addr = resolve_relay_addr(tickets->relays[0].relay.addr);
  // Both sockets belong to one connection and share its id and key; the last argument is the side,
  // and each side has a ticket of its own.
  auto a = open_test_socket(*test, *relay_addr, 0);
  auto b = open_test_socket(*test, *relay_addr, 1);
  ASSERT_TRUE(a && b);
  auto answer = wait_for_relay_answer(*a->engine, a->handle, 3s);
  ASSERT_TRUE(answer.public_addr);
  // A's connected event may already have been consumed by the wait for the relay's answer, so
  // a_connected has to be handed on or this wait could miss it.
  ASSERT_TRUE(wait_until_connected(*a->engine, a->handle, *b->engine, b->handle, answer.a_connected, 5s));

  b->engine->take_events(1);  // what B saw before: only what follows counts
  ASSERT_TRUE(server_->forget_relay_registrations());
  // Both sides must report the loss of the path first and its return second, with no other event
  // between or before.
  const std::vector<EngineEvent::Kind> back{EngineEvent::Kind::path_none, EngineEvent::Kind::path_relay};
  std::vector<EngineEvent::Kind> seen;
  std::vector<EngineEvent::Kind> b_seen;
  // Twenty seconds is only the upper bound; the loop ends as soon as both sides have shown two
  // events.
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    // Waits on A's engine only, for at most 10 ms a turn, and then empties both mailboxes, so B's
    // events are picked up with little delay.
    a->engine->wait_mailbox(1, Clock::now() + 10ms);
    for (const auto& e : a->engine->take_events(1)) seen.push_back(e.kind);
    for (const auto& e : b->engine->take_events(1)) b_seen.push_back(e.kind);
    if (seen.size() >= 2 && b_seen.size() >= 2) break;
  }
  EXPECT_EQ(seen, back);
  ASSERT_EQ(b_seen, back) << "B registers again too before anything is sent";
  EXPECT_EQ(a->engine->send_to_conn(a->handle, std::vector<std::uint8_t>{'h', 'i'}), SendResult::taken);
  std::vector<std::uint8_t> buf(2048);
  std::optional<Received> got;
  // Tests got first, so the loop stops on the first packet; otherwise it polls B until two seconds
  // have passed.
  for (auto deadline = Clock::now() + 2s; !got && Clock::now() < deadline;) {
    b->engine->wait_mailbox(1, Clock::now() + 10ms);
    got = b->engine->recv_from_mailbox(1, buf);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length, 2u);
  EXPECT_EQ(buf[0], 'h');
}

// Needs a server without the fixture's relay, so it is a plain TEST. It has a suite name of its
// own because GoogleTest does not allow TEST and TEST_F in one suite.
TEST(SelfTestServer, NoRelayAndServerFailures) {
  auto started = DevServerProcess::start();
  ASSERT_TRUE(started) << started.error();
  ApiClient client = new_api_client(started->base_url(), std::nullopt);
  ASSERT_TRUE(api_login(client, "tester", "tester"));
  std::vector<std::string> lines;
  auto sink = [&](const std::string& line) { lines.push_back(line); };
  auto report = run_net_self_test(client, sink);
  // Having no relays is a finding, not an error: the call succeeds and the report says not ok,
  // with the server check still passing.
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->summary, kNoRelays);
  EXPECT_TRUE(report->relays.empty());
  EXPECT_TRUE(report->server.ok);
  // The lines for reaching the server and asking for tickets; with no relay there is nothing to
  // look up.
  EXPECT_EQ(lines.size(), 2u);

  // A failed request for /api/v1/info ends the test at once.
  ASSERT_TRUE(started->clear_log());
  // The fault answers one request and is then spent, so the signed-out run further down gets a
  // normal answer from the same path.
  ASSERT_TRUE(started->add_fault({{"kind", "status"}, {"status", 503}, {"match", "/api/v1/info"}, {"times", 1}}));
  lines.clear();
  auto failed = run_net_self_test(client, sink);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().server());
  EXPECT_EQ(failed.error().server()->status, 503);
  EXPECT_EQ(lines, std::vector<std::string>{"Reaching the server…"});
  auto log = started->request_log();
  ASSERT_TRUE(log);
  // The log was cleared before this run, so a single entry shows that the failed request was
  // neither repeated nor followed by another.
  EXPECT_EQ(log->size(), 1u);

  // Signed out: /api/v1/info answers, the ticket request does not.
  ASSERT_TRUE(started->clear_log());
  ApiClient signed_out = new_api_client(started->base_url(), std::nullopt);
  auto refused = run_net_self_test(signed_out, sink);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_unauthorized());
  log = started->request_log();
  ASSERT_TRUE(log);
  // The ticket request is the fourth and last entry: the run got past the server check and stopped
  // at the refusal.
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[3]["target"], "/api/v1/net/selftest");
}

}  // namespace
}  // namespace kel::nettest
