/*
 * Times the server, fetches the relay tickets, tests the relays one after another and reduces
 * their reports to one verdict and sentence. A failed server request returns its error at once and
 * drops what was measured before it. conclude reads the finished relay list, so it has to run
 * last.
 */
#include "kel/nettest/driver.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kel::nettest {

using net::Clock;
using net::Instant;

namespace {

// A whole number, an exact half going to the even neighbour.
long long whole(double v) { return static_cast<long long>(std::nearbyint(v)); }

// Looks in the order the steps run, because a step that was never reached also has ok false, but
// an empty detail. Missing optional checks are skipped. The pointer refers into the given report.
const NetCheck* first_failed_check(const NetRelayReport& r) {
  for (const NetCheck* c : {&r.dns, &r.bind, &r.connect})
    if (!c->ok) return c;
  for (const auto* c : {&r.large, &r.burst})
    if (*c && !(*c)->ok) return &**c;
  return nullptr;
}

}  // namespace

bool relay_passes(const NetRelayReport& r) {
  return r.dns.ok && r.bind.ok && r.connect.ok && r.ping && r.ping->received != 0 && r.large && r.large->ok &&
         r.burst && r.burst->ok;
}

void conclude(NetTestReport& report) {
  // An empty list would otherwise count as having no failing relay and then be asked for its front
  // element.
  if (report.relays.empty()) {
    report.ok = false;
    report.summary = kNoRelays;
    return;
  }
  auto failing = std::find_if(report.relays.begin(), report.relays.end(), [](const auto& r) { return !relay_passes(r); });
  report.ok = failing == report.relays.end();
  if (report.ok) {
    // Reading the ping is valid here because relay_passes requires it of each relay.
    const PingStats& ping = *report.relays.front().ping;
    report.summary = fmt::format("Ready for online play: {} ms round trip through the relay, {}% loss.",
                                 whole(ping.avg_ms), whole(ping.loss_pct));
  } else if (const NetCheck* check = first_failed_check(*failing)) {
    report.summary = check->detail;
  } else {
    report.summary = "No ping replies came back through the relay.";
  }
}

std::vector<NetRelayReport> test_relays(const std::vector<NetSelfTestRelay>& relays, const ProgressSink& sink) {
  std::vector<NetRelayReport> out;
  for (const auto& relay : relays) out.push_back(test_relay(relay, sink));
  return out;
}

std::expected<NetTestReport, ApiError> run_net_self_test(const ApiClient& client, const ProgressSink& sink) {
  sink("Reaching the server…");
  std::vector<Clock::duration> samples;
  for (int i = 0; i < 3; ++i) {
    Instant start = Clock::now();
    auto answer = get_json(client, "/api/v1/info");
    if (!answer) return std::unexpected(std::move(answer.error()));
    samples.push_back(Clock::now() - start);
  }
  std::sort(samples.begin(), samples.end());
  NetTestReport report;
  // After sorting, index 1 is the median: 40, 12 and 15 ms give 15, so one slow first request does
  // not count.
  report.server = {true, ms_tenth(samples[1]), client.base_url};

  sink("Asking the server for relay tickets…");
  auto tickets = net_selftest(client);
  if (!tickets) return std::unexpected(std::move(tickets.error()));
  report.relays = test_relays(tickets->relays, sink);
  conclude(report);
  return report;
}

}  // namespace kel::nettest
