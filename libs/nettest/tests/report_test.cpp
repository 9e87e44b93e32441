/*
 * Checks how a report is concluded and written, using reports built by hand, with no server or
 * relay. Most tests fill in a server check and relays, call conclude to set ok and the summary,
 * and compare the summary or the JSON text. conclude has to come before writing, because both
 * fields it sets are part of the output. The last test covers the rounding helpers alone.
 */
#include "kel/nettest/report.hpp"

#include <gtest/gtest.h>

#include "kel/json/json.hpp"
#include "kel/nettest/driver.hpp"

namespace kel::nettest {
namespace {

using namespace std::chrono_literals;

// A relay that passes every check. The received count stays at 49 whatever loss is given, so the
// loss shown in a summary can only come from loss_pct.
NetRelayReport passing_relay(double avg_ms, double loss_pct) {
  NetRelayReport r;
  r.id = "eu";
  r.addr = "127.0.0.1:9000";
  r.dns = {true, 0.1, "127.0.0.1:9000"};
  r.bind = {true, 2.5, "The relay answered over UDP."};
  r.public_addr = "127.0.0.1:40000";
  r.local_addr = "127.0.0.1:40000";
  r.nat = "No NAT: this machine's address is public. Direct connections should work.";
  r.connect = {true, 20.0, "Packets pass through the relay."};
  r.ping = PingStats{50, 49, loss_pct, 0.5, avg_ms, 1.0, 2.0, 0.3};
  r.large = NetCheck{true, std::nullopt, "5/5 1152-byte packets made it there and back."};
  r.burst = NetCheck{true, std::nullopt, "200/200 packets of 1100 bytes sent at once arrived."};
  return r;
}

// A relay that stopped at the first step: everything after dns keeps its default, as it would when
// later steps are never tried.
NetRelayReport lookup_failed() {
  NetRelayReport r;
  r.id = "us";
  r.addr = "nowhere.invalid:9000";
  r.dns = {false, std::nullopt, "Could not resolve nowhere.invalid:9000."};
  return r;
}

TEST(Report, WritesEveryKeyInOrderWithNulls) {
  NetTestReport report;
  report.server = {true, 20.0, "http://127.0.0.1:1"};
  report.relays = {lookup_failed()};
  conclude(report);
  // Compares the whole text, which pins key order, the nulls for empty optionals, and the false
  // with empty detail for checks that never ran.
  EXPECT_EQ(write_net_test_report(report),
            R"({"ok":false,"summary":"Could not resolve nowhere.invalid:9000.","server":{"ok":true,"ms":20.0,)"
            R"("detail":"http://127.0.0.1:1"},"relays":[{"id":"us","addr":"nowhere.invalid:9000","dns":{"ok":false,)"
            R"("ms":null,"detail":"Could not resolve nowhere.invalid:9000."},"bind":{"ok":false,"ms":null,"detail":""},)"
            R"("public_addr":null,"local_addr":null,"nat":null,"connect":{"ok":false,"ms":null,"detail":""},)"
            R"("ping":null,"large":null,"burst":null}]})");
}

TEST(Report, APassingRelayAndItsCopyForm) {
  NetTestReport report;
  report.server = {true, 12.3, "http://127.0.0.1:1"};
  report.relays = {passing_relay(23.4, 2.0)};
  conclude(report);
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.summary, "Ready for online play: 23 ms round trip through the relay, 2% loss.");
  std::string text = write_net_test_report(report);
  EXPECT_NE(text.find(R"("ping":{"sent":50,"received":49,"loss_pct":2.0,"min_ms":0.5,"avg_ms":23.4,)"
                      R"("p95_ms":1.0,"max_ms":2.0,"jitter_ms":0.3})"),
            std::string::npos)
      << text;
  // A check can pass without a time, so ms is null here although ok is true.
  EXPECT_NE(text.find(R"("large":{"ok":true,"ms":null,)"), std::string::npos);
  // The copy form: the same keys in the same order, two-space indent.
  auto parsed = json::Value::parse(text);
  std::string pretty = json::write_pretty(parsed);
  EXPECT_TRUE(pretty.starts_with("{\n  \"ok\": true,\n  \"summary\": \"Ready"));
  // A whole number keeps its ".0" through parsing and printing, so it stays a floating-point value
  // in the copy form.
  EXPECT_NE(pretty.find("\"ms\": 20.0"), std::string::npos);
  EXPECT_LT(pretty.find("\"public_addr\""), pretty.find("\"local_addr\""));
}

TEST(Report, NoRelays) {
  NetTestReport report;
  report.server = {true, 1.0, "x"};
  conclude(report);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.summary, kNoRelays);
  EXPECT_NE(write_net_test_report(report).find(R"("relays":[])"), std::string::npos);
}

TEST(Report, SummaryPicksTheFirstFailingRelayAndCheck) {
  struct Case {
    const char* name;
    std::vector<NetRelayReport> relays;
    std::string want;
  };
  // Ping statistics are present but count no replies, which differs from an empty ping; all other
  // checks of this relay still pass.
  NetRelayReport no_pings = passing_relay(0, 100);
  no_pings.ping->received = 0;
  NetRelayReport no_pings_no_large = no_pings;
  // Fails two things at once to show which is named: the failed full-size check wins over the
  // missing ping replies.
  no_pings_no_large.large = NetCheck{false, std::nullopt, "large text"};
  NetRelayReport bad_burst = passing_relay(1, 0);
  bad_burst.burst->ok = false;
  bad_burst.burst->detail = "burst text";
  // The last two rows sit on exact halves: 12.5 and 0.5 go down to 12 and 0, while 13.5 and 1.5 go
  // up to 14 and 2. Rounding halves away from zero would print 13 and 1 in the first of them.
  const Case cases[] = {
      {"second relay fails its lookup", {passing_relay(1, 0), lookup_failed()}, "Could not resolve nowhere.invalid:9000."},
      {"no ping replies", {no_pings}, "No ping replies came back through the relay."},
      {"full-size before the ping fallback", {no_pings_no_large}, "large text"},
      {"burst", {passing_relay(1, 0), bad_burst}, "burst text"},
      {"half to even, down", {passing_relay(12.5, 0.5)}, "Ready for online play: 12 ms round trip through the relay, 0% loss."},
      {"half to even, up", {passing_relay(13.5, 1.5)}, "Ready for online play: 14 ms round trip through the relay, 2% loss."},
  };
  for (const auto& c : cases) {
    NetTestReport report;
    // The server check is left unset, so the verdict here comes from the relays alone.
    report.relays = c.relays;
    conclude(report);
    EXPECT_EQ(report.summary, c.want) << c.name;
    // The expected text also decides the expected ok: only a summary starting with "Ready" belongs
    // to a passing report.
    EXPECT_EQ(report.ok, c.want.starts_with("Ready")) << c.name;
  }
}

TEST(Report, Rounding) {
  EXPECT_EQ(ms_tenth(20ms), 20.0);
  EXPECT_EQ(ms_tenth(12345us), 12.3);
  EXPECT_EQ(ms_tenth(12350us), 12.4);  // half away from zero
  EXPECT_EQ(round_tenth(13.65), 13.7);
  // 0.04 scales to 0.4 and rounds down, so a small nonzero figure can be reported as 0.0.
  EXPECT_EQ(round_tenth(0.04), 0.0);
}

}  // namespace
}  // namespace kel::nettest
