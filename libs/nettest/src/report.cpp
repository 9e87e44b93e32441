#include "kel/nettest/report.hpp"

#include <cmath>

#include "kel/json/json.hpp"

namespace kel::nettest {
namespace {

using json::Value;

Value number(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

template <class T, class F>
Value or_null(const std::optional<T>& v, F&& write) {
  return v ? write(*v) : Value(nullptr);
}

Value text(const std::optional<std::string>& v) {
  return or_null(v, [](const std::string& s) { return Value(s); });
}

Value check(const NetCheck& c) {
  Value out = Value::object();
  out["ok"] = c.ok;
  out["ms"] = or_null(c.ms, number);
  out["detail"] = c.detail;
  return out;
}

Value ping(const PingStats& p) {
  Value out = Value::object();
  out["sent"] = p.sent;
  out["received"] = p.received;
  out["loss_pct"] = number(p.loss_pct);
  out["min_ms"] = number(p.min_ms);
  out["avg_ms"] = number(p.avg_ms);
  out["p95_ms"] = number(p.p95_ms);
  out["max_ms"] = number(p.max_ms);
  out["jitter_ms"] = number(p.jitter_ms);
  return out;
}

Value relay(const NetRelayReport& r) {
  Value out = Value::object();
  out["id"] = r.id;
  out["addr"] = r.addr;
  out["dns"] = check(r.dns);
  out["bind"] = check(r.bind);
  out["public_addr"] = text(r.public_addr);
  out["local_addr"] = text(r.local_addr);
  out["nat"] = text(r.nat);
  out["connect"] = check(r.connect);
  out["ping"] = or_null(r.ping, ping);
  out["large"] = or_null(r.large, check);
  out["burst"] = or_null(r.burst, check);
  return out;
}

}  // namespace

double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

double ms_tenth(std::chrono::steady_clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return std::round(seconds * 10000.0) / 10.0;
}

std::string write_net_test_report(const NetTestReport& report) {
  return json::write_compact(net_test_report_value(report));
}

Value net_test_report_value(const NetTestReport& report) {
  Value out = Value::object();
  out["ok"] = report.ok;
  out["summary"] = report.summary;
  out["server"] = check(report.server);
  Value relays = Value::array();
  for (const auto& r : report.relays) relays.push_back(relay(r));
  out["relays"] = std::move(relays);
  return out;
}

}  // namespace kel::nettest
