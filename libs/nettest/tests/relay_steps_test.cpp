// The relay test's steps on their own: reading the test description, the
// address choice, the NAT verdict, the ping statistics, and the waits for
// the relay's answer and the connection against a scripted relay.

#include "kel/nettest/relay_steps.hpp"

#include <gtest/gtest.h>

#include "kel/net/testing/udp_peer.hpp"

namespace kel::nettest {
namespace {

using namespace std::chrono_literals;
using net::Clock;
using net::Datagram;
using net::EngineEvent;
using net::FrameCipher;
using net::FrameType;
using net::parse_datagram;
using net::parse_socket_addr;
using net::ParsedRegister;
using net::SocketAddr;
using net::write_frame_header;
using net::write_register_ack;
using net::testing::UdpPeer;
namespace msg = net::msg;

const std::string kKey43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

TEST(TestDescription, ConnectionIdText) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{"+1f", 31},
                        {"1F", 31},
                        {"ffffffffffffffff", ~0ull},
                        {"0000ffffffffffffffff", ~0ull},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"10000000000000000", std::nullopt},
                        {"0x1f", std::nullopt},
                        {"-1", std::nullopt},
                        {"1g", std::nullopt},
                        {"++1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_conn_id(c.text), c.want) << c.text;
}

TEST(TestDescription, KeyText) {
  auto key = decode_conn_key(kKey43);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->bytes[0], 0);
  EXPECT_EQ(key->bytes[31], 31);
  for (std::string bad : {kKey43 + "=", kKey43 + "A", kKey43.substr(0, 42), std::string(42, 'A') + "B",
                          kKey43.substr(0, 42) + "+", kKey43.substr(0, 42) + "/", std::string()})
    EXPECT_FALSE(decode_conn_key(bad)) << bad;
  // '-' and '_' are the URL-safe digits 62 and 63.
  EXPECT_TRUE(decode_conn_key(std::string(42, '-') + "w"));
  EXPECT_TRUE(decode_conn_key(std::string(42, '_') + "w"));
}

TEST(TestDescription, NeedsExactlyTwoTickets) {
  NetSelfTestRelay relay{{"r", "127.0.0.1:1"}, "+1f", kKey43, {"a", "b"}, 0};
  auto t = read_test_description(relay);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->conn_id, 31u);
  EXPECT_EQ(t->tickets[1], std::vector<std::uint8_t>{'b'});
  relay.tickets.push_back("c");
  EXPECT_FALSE(read_test_description(relay));
  relay.tickets = {"a"};
  EXPECT_FALSE(read_test_description(relay));
}

TEST(RelayAddress, LiteralsAndTheFirstIpv4Address) {
  EXPECT_EQ(to_string(*resolve_relay_addr("127.0.0.1:9000")), "127.0.0.1:9000");
  EXPECT_EQ(to_string(*resolve_relay_addr("[::1]:9000")), "[::1]:9000");
  auto local = resolve_relay_addr("localhost:9000");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_v4());
  EXPECT_FALSE(resolve_relay_addr("localhost"));
  EXPECT_FALSE(resolve_relay_addr("localhost:99999"));
  EXPECT_FALSE(resolve_relay_addr(":9000"));

  auto v6 = *parse_socket_addr("[2001:db8::1]:9");
  auto v4 = *parse_socket_addr("192.0.2.1:9");
  EXPECT_EQ(pick_address({v6, v4}), v4);
  EXPECT_EQ(pick_address({v6}), v6);
  EXPECT_FALSE(pick_address({}));
}

TEST(NatVerdict, Table) {
  struct Case {
    const char* public_addr;
    const char* local_addr;
    const char* want;
  };
  const Case cases[] = {
      {"203.0.113.5:40000", "192.168.1.2:40000", "Behind a NAT that keeps ports. Direct connections usually work."},
      {"203.0.113.5:40000", "203.0.113.5:1234", "No NAT: this machine's address is public. Direct connections should work."},
      {"203.0.113.5:40001", "192.168.1.2:40000",
       "Behind a NAT that changes ports. Direct connections may not work; the relay will."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nat_verdict(*parse_socket_addr(c.public_addr), *parse_socket_addr(c.local_addr)), c.want) << c.public_addr;
}

TEST(PingStats, Cases) {
  PingStats all = ping_stats(std::vector<double>(50, 30.0));
  EXPECT_EQ(all, (PingStats{50, 50, 0.0, 30.0, 30.0, 30.0, 30.0, 0.0}));
  PingStats two = ping_stats({12.3, 15.0});
  EXPECT_EQ(two, (PingStats{50, 2, 96.0, 12.3, 13.7, 15.0, 15.0, 2.7}));
  PingStats none = ping_stats({});
  EXPECT_EQ(none, (PingStats{50, 0, 100.0, 0, 0, 0, 0, 0}));
  std::vector<double> ramp;
  for (int i = 0; i < 50; ++i) ramp.push_back(i);  // the 95th percentile is index 47
  EXPECT_EQ(ping_stats(ramp).p95_ms, 47.0);
}

// A relay played by the test for one connection: it acknowledges each
// side's register and can send each side a sealed frame of the other.
struct TwoSidedRelay {
  UdpPeer socket;
  TestDescription test;
  std::uint64_t seq = 100;

  TwoSidedRelay() {
    test.conn_id = 0x77;
    test.key = *decode_conn_key(kKey43);
    test.tickets[0] = {'a'};
    test.tickets[1] = {'b'};
  }
  // Waits for a register of the side given; answers with a frame first
  // when asked to, then the acknowledgement.
  bool answer_register(std::uint8_t side, bool frame_first) {
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
      auto got = socket.receive(50ms);
      if (!got) continue;
      auto p = parse_datagram(got->second);
      auto* reg = p ? std::get_if<ParsedRegister>(&*p) : nullptr;
      if (!reg || reg->side != side) continue;
      if (frame_first) send_frame(got->first, side);
      socket.send(got->first, write_register_ack(test.conn_id, side, got->first));
      return true;
    }
    return false;
  }
  void send_frame(const SocketAddr& to, std::uint8_t to_side) {
    FrameCipher other(test.key, static_cast<std::uint8_t>(1 - to_side));
    Datagram d = write_frame_header(test.conn_id, true, other.side(), FrameType::ping, ++seq, 0);
    seal_frame(other, FrameType::ping, test.conn_id, seq, {}, d);
    d[1] = msg::kRelayedToClient;
    socket.send(to, d);
  }
};

// A fast relay: socket A's connection comes up before its public address
// is known, so the Connected event arrives during the wait for the relay's
// answer. It must still count for the connect step.
TEST(RelayWaits, ConnectedSeenWhileWaitingForTheAnswerIsKept) {
  TwoSidedRelay relay;
  auto a = open_test_socket(relay.test, relay.socket.addr(), 0);
  ASSERT_TRUE(a);
  ASSERT_TRUE(relay.answer_register(0, /*frame_first=*/true));
  RelayAnswer answer = wait_for_relay_answer(*a->engine, a->handle, 3s);
  ASSERT_TRUE(answer.public_addr);
  EXPECT_TRUE(answer.a_connected);

  auto b = open_test_socket(relay.test, relay.socket.addr(), 1);
  ASSERT_TRUE(b);
  ASSERT_TRUE(relay.answer_register(1, /*frame_first=*/true));
  // The event itself is gone from A's mailbox: only the kept flag can connect.
  for (const auto& e : a->engine->take_events(1)) EXPECT_NE(e.kind, EngineEvent::Kind::connected);
  EXPECT_TRUE(wait_until_connected(*a->engine, a->handle, *b->engine, b->handle, answer.a_connected, 2s));
}

TEST(RelayWaits, SilentRelayGivesNoAnswerInTime) {
  UdpPeer silent;
  TwoSidedRelay relay;
  auto a = open_test_socket(relay.test, silent.addr(), 0);
  ASSERT_TRUE(a);
  auto start = Clock::now();
  RelayAnswer answer = wait_for_relay_answer(*a->engine, a->handle, 300ms);
  EXPECT_FALSE(answer.public_addr);
  EXPECT_GE(Clock::now() - start, 300ms);
}

}  // namespace
}  // namespace kel::nettest
