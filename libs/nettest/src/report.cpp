/*
 * Turns a network test report into JSON text, and gives the two roundings that keep millisecond
 * figures to one decimal. The Record specializations tie each JSON key to a struct member;
 * json::to_value follows them from the report down through its relays and their checks, and
 * write_net_test_report prints the resulting value compactly. They have to stand ahead of the
 * function that calls to_value, because a template must be specialized before its first use.
 */
#include "kel/nettest/report.hpp"

#include <cmath>

#include "kel/json/json.hpp"

// A check that took no time measurement has an empty ms, which is written as null; the key itself
// stays in the output.
template <>
struct kel::json::Record<kel::nettest::NetCheck> {
  static constexpr std::string_view name = "NetCheck";
  static constexpr auto fields = std::tuple{
      required("ok", &kel::nettest::NetCheck::ok),
      optional("ms", &kel::nettest::NetCheck::ms),
      required("detail", &kel::nettest::NetCheck::detail),
  };
};

template <>
struct kel::json::Record<kel::nettest::PingStats> {
  static constexpr std::string_view name = "PingStats";
  static constexpr auto fields = std::tuple{
      required("sent", &kel::nettest::PingStats::sent),
      required("received", &kel::nettest::PingStats::received),
      required("loss_pct", &kel::nettest::PingStats::loss_pct),
      required("min_ms", &kel::nettest::PingStats::min_ms),
      required("avg_ms", &kel::nettest::PingStats::avg_ms),
      required("p95_ms", &kel::nettest::PingStats::p95_ms),
      required("max_ms", &kel::nettest::PingStats::max_ms),
      required("jitter_ms", &kel::nettest::PingStats::jitter_ms),
  };
};

template <>
struct kel::json::Record<kel::nettest::NetRelayReport> {
  static constexpr std::string_view name = "NetRelayReport";
  // Keys are written in the order listed here, so moving a line changes the text. The optional
  // ones belong to steps a relay may never reach and are then null.
  static constexpr auto fields = std::tuple{
      required("id", &kel::nettest::NetRelayReport::id),
      required("addr", &kel::nettest::NetRelayReport::addr),
      required("dns", &kel::nettest::NetRelayReport::dns),
      required("bind", &kel::nettest::NetRelayReport::bind),
      optional("public_addr", &kel::nettest::NetRelayReport::public_addr),
      optional("local_addr", &kel::nettest::NetRelayReport::local_addr),
      optional("nat", &kel::nettest::NetRelayReport::nat),
      required("connect", &kel::nettest::NetRelayReport::connect),
      optional("ping", &kel::nettest::NetRelayReport::ping),
      optional("large", &kel::nettest::NetRelayReport::large),
      optional("burst", &kel::nettest::NetRelayReport::burst),
  };
};

template <>
struct kel::json::Record<kel::nettest::NetTestReport> {
  static constexpr std::string_view name = "NetTestReport";
  static constexpr auto fields = std::tuple{
      required("ok", &kel::nettest::NetTestReport::ok),
      required("summary", &kel::nettest::NetTestReport::summary),
      required("server", &kel::nettest::NetTestReport::server),
      required("relays", &kel::nettest::NetTestReport::relays),
  };
};

namespace kel::nettest {

// Halves go away from zero: 13.65 becomes 136.5, then 137, then 13.7.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

// Scales seconds straight to tenths of a millisecond so that rounding happens once: 12345 us is
// 0.012345 s, then 123.45, then 123, giving 12.3.
double ms_tenth(std::chrono::steady_clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return std::round(seconds * 10000.0) / 10.0;
}

std::string write_net_test_report(const NetTestReport& report) {
  return json::write_compact(net_test_report_value(report));
}

json::Value net_test_report_value(const NetTestReport& report) { return json::to_value(report); }

}  // namespace kel::nettest
