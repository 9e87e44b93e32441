#pragma once
// The devserver's UDP relay on 127.0.0.1: it registers the two sides of
// each test connection that /api/v1/net/selftest issued (checking the
// ticket of each side), forwards relayed data between them, answers
// keepalives with an address notice, and obeys switches that tests set
// through the control endpoint.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kel::devserver {

struct RelaySwitches {
  bool silent = false;                  // no answers and no forwards at all
  double loss = 0;                      // share of forwards dropped, 0 to 1 (evenly spread)
  int delay_ms = 0;                     // added to every forward
  std::optional<std::size_t> max_size;  // forwards longer than this are dropped
  std::optional<std::string> public_ip; // reported instead of the client's address
  std::optional<std::uint16_t> public_port;
};

// Reads {"silent", "loss", "delay_ms", "max_size", "public_ip", "public_port"};
// absent keys keep their defaults.
std::expected<RelaySwitches, std::string> parse_relay_switches(const nlohmann::json& j);
nlohmann::json relay_switches_json(const RelaySwitches& s);

// One test connection as /api/v1/net/selftest hands it out.
struct IssuedTest {
  std::string conn;  // hexadecimal
  std::string key;   // URL-safe base64 without padding
  std::vector<std::string> tickets;
  std::int64_t expires_at = 0;
};

class UdpRelay {
 public:
  // Binds 127.0.0.1:port (0: a free port) and starts the relay's thread.
  static std::expected<std::unique_ptr<UdpRelay>, std::string> start(int port);
  ~UdpRelay();

  int port() const;
  // "127.0.0.1:PORT"
  std::string addr() const;
  IssuedTest issue_test();

  void set_switches(const RelaySwitches& s);
  RelaySwitches switches() const;
  // Drops every registration and tells each registered side so.
  void forget_registrations();
  // Switches, registrations and counts, for the control endpoint.
  nlohmann::json status() const;
  void stop();

 private:
  UdpRelay();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::devserver
