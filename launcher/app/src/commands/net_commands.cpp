// net_test: the network self-test, run to its end on the blocking pool.
// Each progress line goes out as a "nettest" event; the answer is the
// finished report. Only the server requests can make it fail.

#include "kel/api/api_client.hpp"
#include "commands/command_bodies.hpp"
#include "kel/nettest/driver.hpp"

namespace kel::launcher {

void net_test_command(const AsyncCall& call) {
  call.blocking(
      [api = api_client_snapshot(call.app()), call] {
        App& app = call.app();
        return nettest::run_net_self_test(api,
                                          [&app](const std::string& line) { app.emit("nettest", json::Value(line)); });
      },
      [call](std::expected<nettest::NetTestReport, ApiError> report) {
        if (!report) return call.finish(std::unexpected(command_error_from_api(report.error())));
        call.finish(nettest::net_test_report_value(*report));
      });
}

}  // namespace kel::launcher
