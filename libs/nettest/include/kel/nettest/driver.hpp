#pragma once
// The network self-test: the server's round trip (median of three timed
// requests for /api/v1/info), the relay tickets, then every relay in the
// server's order. Only the two kinds of server request can fail it; what
// goes wrong at a relay is in that relay's report.
//
//   auto report = run_net_self_test(client, [](const std::string& line) { emit("nettest", line); });
//   if (report) answer(write_net_test_report(*report));

#include <expected>
#include <string>
#include <vector>

#include "kel/api/api_client.hpp"
#include "kel/nettest/relay_steps.hpp"
#include "kel/nettest/report.hpp"

namespace kel::nettest {

std::expected<NetTestReport, ApiError> run_net_self_test(const ApiClient& client, const ProgressSink& sink);

std::vector<NetRelayReport> test_relays(const std::vector<NetSelfTestRelay>& relays, const ProgressSink& sink);

// dns, bind and connect passed, at least one ping reply, large and burst passed.
bool relay_passes(const NetRelayReport& relay);
// The verdict and the one sentence for the user over the relays' reports.
void conclude(NetTestReport& report);

inline constexpr const char* kNoRelays = "This server has no relays configured, so online play between players is off.";

}  // namespace kel::nettest
