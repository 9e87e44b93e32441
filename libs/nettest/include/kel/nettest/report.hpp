#pragma once
// The result of the network self-test, its rounding rules and its JSON
// form (compact, every key written, an absent value as null).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel/json/json.hpp"

namespace kel::nettest {

struct NetCheck {
  bool ok = false;
  std::optional<double> ms;  // none when the check failed or measures no time
  std::string detail;        // empty when the check did not run
  friend bool operator==(const NetCheck&, const NetCheck&) = default;
};

struct PingStats {
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  double loss_pct = 0;
  double min_ms = 0;
  double avg_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
  double jitter_ms = 0;
  friend bool operator==(const PingStats&, const PingStats&) = default;
};

struct NetRelayReport {
  std::string id;
  std::string addr;
  NetCheck dns;
  NetCheck bind;
  std::optional<std::string> public_addr;
  std::optional<std::string> local_addr;
  std::optional<std::string> nat;
  NetCheck connect;
  std::optional<PingStats> ping;
  std::optional<NetCheck> large;
  std::optional<NetCheck> burst;
};

struct NetTestReport {
  bool ok = false;
  std::string summary;
  NetCheck server;
  std::vector<NetRelayReport> relays;
};

// A value rounded to 0.1, half away from zero.
double round_tenth(double v);
// A duration in milliseconds rounded to 0.1.
double ms_tenth(std::chrono::steady_clock::duration d);

// The record as a JSON value (the command's answer), and as compact text.
json::Value net_test_report_value(const NetTestReport& report);
std::string write_net_test_report(const NetTestReport& report);

}  // namespace kel::nettest
