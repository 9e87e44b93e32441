#pragma once
// The test of one relay: address lookup, two test sockets registered as the
// two sides of one relay-only connection, the relay's answer and the NAT
// kind, the connection between the sockets, then round trips, full-size
// packets and a burst, echoed and counted by a thread on the second socket.
// Every failure ends up in the relay's report; nothing here fails.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kel/api/net_selftest.hpp"
#include "kel/net/engine.hpp"
#include "kel/nettest/report.hpp"

namespace kel::nettest {

// Receives each progress line; called from the test's thread only.
using ProgressSink = std::function<void(const std::string&)>;

NetRelayReport test_relay(const NetSelfTestRelay& relay, const ProgressSink& sink);

// --- the steps, each usable on its own

// "+1f" -> 31; hexadecimal digits with an optional "+", at most 64 bits.
std::optional<std::uint64_t> parse_conn_id(std::string_view text);
// URL-safe base64 without padding (zero unused bits) of exactly 32 bytes.
std::optional<net::ConnKey> decode_conn_key(std::string_view text);

struct TestDescription {
  std::uint64_t conn_id = 0;
  net::ConnKey key;
  std::vector<std::uint8_t> tickets[2];
};
// The connection id, key and exactly two tickets, or nothing.
std::optional<TestDescription> read_test_description(const NetSelfTestRelay& relay);

// A literal socket address as it is; else "host:port" through the system
// resolver. Of the addresses found: the first IPv4 one, else the first.
std::optional<net::SocketAddr> resolve_relay_addr(std::string_view text);
std::optional<net::SocketAddr> pick_address(const std::vector<net::SocketAddr>& found);

std::string nat_verdict(const net::SocketAddr& public_addr, const net::SocketAddr& local_addr);
inline constexpr const char* kNatUnknown = "Unknown: could not tell which local address routes to the relay.";

// Statistics over the round trips in milliseconds, in the order taken.
PingStats ping_stats(const std::vector<double>& round_trips);

struct TestSocket {
  std::shared_ptr<net::Engine> engine;
  std::uint32_t handle = 0;
};
std::expected<TestSocket, std::error_code> open_test_socket(const TestDescription& test,
                                                            const net::SocketAddr& relay, std::uint8_t side);

// Waits until the relay has told socket A its public address (or the limit
// has passed). A's events are taken meanwhile; a Connected among them is
// kept for the connect step, which would otherwise never see it again.
struct RelayAnswer {
  std::optional<net::SocketAddr> public_addr;
  bool a_connected = false;
};
RelayAnswer wait_for_relay_answer(net::Engine& a, std::uint32_t handle_a, std::chrono::steady_clock::duration limit);

// True once both sockets have seen their connection come up.
bool wait_until_connected(net::Engine& a, std::uint32_t handle_a, net::Engine& b, std::uint32_t handle_b,
                          bool a_connected, std::chrono::steady_clock::duration limit);

PingStats measure_round_trips(net::Engine& engine, std::uint32_t handle);

// Sends every datagram back except bursts, which it counts.
void echo_counter_thread(const std::atomic<bool>& stop, std::shared_ptr<net::Engine> engine,
                         std::atomic<std::uint32_t>& burst_counter);

}  // namespace kel::nettest
