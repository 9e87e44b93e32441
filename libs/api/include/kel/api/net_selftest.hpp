/*
 * Carries the relay list that net_selftest returns. A NetSelfTest holds one entry per relay, and
 * an entry combines the relay's identity and address with the credentials for trying it. The
 * records below give the JSON keys for the three levels.
 */
#pragma once
// The relays the network self-test should try, with test credentials.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kel/json/json.hpp"

namespace kel {

struct NetRelay {
  std::string id;
  std::string addr;  // host:port
  friend bool operator==(const NetRelay&, const NetRelay&) = default;
};

// The connection id and key stay in their text encodings, hexadecimal and URL-safe base64; code
// that needs the raw bytes has to decode them first, allowing for the absent padding.
struct NetSelfTestRelay {
  NetRelay relay;
  std::string conn;  // hexadecimal connection id
  std::string key;   // URL-safe base64, no padding
  std::vector<std::string> tickets;
  std::int64_t expires_at = 0;
  friend bool operator==(const NetSelfTestRelay&, const NetSelfTestRelay&) = default;
};

struct NetSelfTest {
  std::vector<NetSelfTestRelay> relays;
  friend bool operator==(const NetSelfTest&, const NetSelfTest&) = default;
};

}  // namespace kel

template <>
struct kel::json::Record<kel::NetRelay> {
  static constexpr std::string_view name = "NetRelay";
  static constexpr auto fields = std::tuple{
      required("id", &kel::NetRelay::id),
      required("addr", &kel::NetRelay::addr),
  };
};

template <>
struct kel::json::Record<kel::NetSelfTestRelay> {
  static constexpr std::string_view name = "NetSelfTestRelay";
  // The relay is a nested object, {"relay": {"id": ..., "addr": ...}, "conn": ...}, unlike the
  // flattened source of a PlanItem.
  static constexpr auto fields = std::tuple{
      required("relay", &kel::NetSelfTestRelay::relay),
      required("conn", &kel::NetSelfTestRelay::conn),
      required("key", &kel::NetSelfTestRelay::key),
      required("tickets", &kel::NetSelfTestRelay::tickets),
      required("expires_at", &kel::NetSelfTestRelay::expires_at),
  };
};

template <>
struct kel::json::Record<kel::NetSelfTest> {
  static constexpr std::string_view name = "NetSelfTest";
  static constexpr auto fields = std::tuple{
      required("relays", &kel::NetSelfTest::relays),
  };
};
