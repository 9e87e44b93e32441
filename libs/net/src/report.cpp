/*
 * Maps the network test structs to named JSON fields and turns a finished report into a JSON value
 * or compact text. Two helpers round figures to one decimal.
 */
#include "kel/net/report.hpp"

#include <cmath>

#include "kel/json/json.hpp"

// The Record specializations have to stand before the to_value call further down, since a
// specialization must be declared before the first use that would instantiate it. Each row pairs a
// field name with a member pointer, so renaming a member leaves the name in the output alone.
template <>
struct kel::json::Record<kel::net::NetCheck> {
  static constexpr std::string_view name = "NetCheck";
  static constexpr auto fields = std::tuple{
      required("ok", &kel::net::NetCheck::ok),
      optional("ms", &kel::net::NetCheck::ms),
      required("detail", &kel::net::NetCheck::detail),
  };
};

template <>
struct kel::json::Record<kel::net::PingStats> {
  static constexpr std::string_view name = "PingStats";
  static constexpr auto fields = std::tuple{
      required("sent", &kel::net::PingStats::sent),
      required("received", &kel::net::PingStats::received),
      required("loss_pct", &kel::net::PingStats::loss_pct),
      required("min_ms", &kel::net::PingStats::min_ms),
      required("avg_ms", &kel::net::PingStats::avg_ms),
      required("p95_ms", &kel::net::PingStats::p95_ms),
      required("max_ms", &kel::net::PingStats::max_ms),
      required("jitter_ms", &kel::net::PingStats::jitter_ms),
  };
};

template <>
struct kel::json::Record<kel::net::NetRelayReport> {
  static constexpr std::string_view name = "NetRelayReport";
  static constexpr auto fields = std::tuple{
      required("id", &kel::net::NetRelayReport::id),
      required("addr", &kel::net::NetRelayReport::addr),
      required("dns", &kel::net::NetRelayReport::dns),
      required("bind", &kel::net::NetRelayReport::bind),
      optional("public_addr", &kel::net::NetRelayReport::public_addr),
      optional("local_addr", &kel::net::NetRelayReport::local_addr),
      optional("nat", &kel::net::NetRelayReport::nat),
      required("connect", &kel::net::NetRelayReport::connect),
      optional("ping", &kel::net::NetRelayReport::ping),
      optional("large", &kel::net::NetRelayReport::large),
      optional("burst", &kel::net::NetRelayReport::burst),
  };
};

template <>
struct kel::json::Record<kel::net::NetTestReport> {
  static constexpr std::string_view name = "NetTestReport";
  static constexpr auto fields = std::tuple{
      required("ok", &kel::net::NetTestReport::ok),
      required("summary", &kel::net::NetTestReport::summary),
      required("server", &kel::net::NetTestReport::server),
      required("relays", &kel::net::NetTestReport::relays),
  };
};

namespace kel::net {

// Halves round away from zero: 12.34 becomes 123.4, then 123, then 12.3.
double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

// Scales seconds straight to tenths of a millisecond: 0.01234 s gives 123.4, rounds to 123 and
// returns 12.3.
double ms_tenth(std::chrono::steady_clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return std::round(seconds * 10000.0) / 10.0;
}

std::string write_net_test_report(const NetTestReport& report) {
  return json::write_compact(net_test_report_value(report));
}

// The text writer goes through this function too, so both forms share the same field mapping.
json::Value net_test_report_value(const NetTestReport& report) { return json::to_value(report); }

}  // namespace kel::net
