// The engine with real loopback sockets; the test plays the relay and the
// other end with a plain UDP socket.

#include "kel/net/engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kel/net/testing/udp_peer.hpp"

namespace kel::net {
namespace {

using namespace std::chrono_literals;
using testing::UdpPeer;

constexpr std::uint64_t kConnId = 0x51;

ConnKey test_key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x42);
  return ConnKey(k);
}

// Relay only, so the scripted relay sees the connection's whole traffic; side 0 faces the relay's
// cipher of side 1.
ConnConfig relay_conn(const SocketAddr& relay, std::uint64_t conn_id = kConnId) {
  ConnConfig c;
  c.relay = RelayConfig{relay, {'t'}, true};
  c.conn_id = conn_id;
  c.key = test_key();
  c.side = 0;
  return c;
}

// Port 0 lets the kernel choose, so several engines can exist at once. Dropping the returned
// pointer shuts the engine down, which CloseAndShutdownSendThreeCloseFrames relies on.
std::unique_ptr<Engine> loopback_engine() {
  auto e = create_engine(SocketAddr::v4({127, 0, 0, 1}, 0));
  EXPECT_TRUE(e) << e.error().message();
  return std::move(*e);
}

// The test's relay: answers register messages, sends sealed frames of side 1.
struct ScriptedRelay {
  UdpPeer socket;
  FrameCipher peer{test_key(), 1};
  // One counter for whichever connection ids are in use: the numbers within one connection may
  // have gaps but still rise.
  std::uint64_t seq = 0;
  // Learnt from the source of a register, so accept_register has to succeed before send_frame may
  // be called.
  std::optional<SocketAddr> client;

  // Waits for the register of conn_id and acknowledges it.
  bool accept_register(std::chrono::milliseconds within = 2000ms) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto got = socket.receive(100ms);
      if (!got) continue;
      auto p = parse_datagram(got->second);
      if (p && std::holds_alternative<ParsedRegister>(*p)) {
        client = got->first;
        // Answers whichever connection the register names, so tests add connections one at a time.
        // Side 0 matches relay_conn, and the address sent back becomes the engine's public
        // address.
        socket.send(*client, write_register_ack(std::get<ParsedRegister>(*p).conn_id, 0, *client));
        return true;
      }
    }
    return false;
  }
  void send_frame(FrameType type, const std::vector<std::uint8_t>& payload, std::uint64_t conn_id = kConnId) {
    ++seq;
    Datagram d = write_frame_header(conn_id, true, 1, type, seq, payload.size());
    seal_frame(peer, type, conn_id, seq, payload, d);
    d[1] = msg::kRelayedToClient;
    socket.send(*client, d);
  }
  // Frames of the given type that arrive within the time given.
  int count_frames(FrameType type, std::chrono::milliseconds within) {
    int n = 0;
    // Listens for the whole time rather than stopping at an expected count, so a surplus frame is
    // counted as well. Frames are told apart by their readable type, without opening them.
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto got = socket.receive(20ms);
      if (!got) continue;
      auto p = parse_datagram(got->second);
      if (!p) continue;
      if (auto* r = std::get_if<ParsedRelayedFromClient>(&*p); r && r->frame_type == type) ++n;
    }
    return n;
  }
};

std::vector<EngineEvent::Kind> kinds(const std::vector<EngineEvent>& events) {
  std::vector<EngineEvent::Kind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// Taking events empties the mailbox's list, so other events in the batch are lost to the caller.
bool wait_for_event(Engine& engine, std::uint16_t mailbox, EngineEvent::Kind kind) {
  for (auto deadline = Clock::now() + 2s; Clock::now() < deadline;) {
    engine.wait_mailbox(mailbox, Clock::now() + 10ms);
    for (auto& e : engine.take_events(mailbox))
      if (e.kind == kind) return true;
  }
  return false;
}

TEST(Engine, HandlesCountUpAndAConnIdIsAddedOnce) {
  auto engine = loopback_engine();
  UdpPeer relay;
  EXPECT_EQ(engine->add_conn(1, relay_conn(relay.addr(), 1)), 1u);
  EXPECT_EQ(engine->add_conn(1, relay_conn(relay.addr(), 2)), 2u);
  // The same connection id again yields its existing handle 1, whatever mailbox is named. It uses
  // up no number: the next new id gets 3.
  EXPECT_EQ(engine->add_conn(7, relay_conn(relay.addr(), 1)), 1u);
  EXPECT_EQ(engine->add_conn(1, relay_conn(relay.addr(), 3)), 3u);
  // Mailbox 7 now exists but nothing goes to it.
  EXPECT_FALSE(engine->wait_mailbox(7, Clock::now() + 300ms));
  EXPECT_TRUE(engine->take_events(7).empty());
}

TEST(Engine, SendLimitsAndAConnWithoutPath) {
  auto engine = loopback_engine();
  UdpPeer relay;
  std::uint32_t h = engine->add_conn(1, relay_conn(relay.addr()));
  EXPECT_EQ(engine->send_to_conn(h, std::vector<std::uint8_t>(1153)), SendResult::too_long);
  EXPECT_EQ(engine->send_to_conn(99, std::vector<std::uint8_t>(1)), SendResult::no_conn);
  // Not registered: taken, but nothing but registers reaches the relay.
  EXPECT_EQ(engine->send_to_conn(h, std::vector<std::uint8_t>(1152)), SendResult::taken);
  EXPECT_EQ(engine->send_to_conn(h, {}), SendResult::taken);
  // Ends at the first 300 ms of silence. Register retries come after 250 ms and then 500 ms, so
  // that pause arrives.
  for (auto got = relay.receive(300ms); got; got = relay.receive(300ms)) EXPECT_EQ(got->second[1], msg::kRegister);
}

TEST(Engine, DeliversDataAndEventsToTheMailbox) {
  auto engine = loopback_engine();
  ScriptedRelay relay;
  std::uint32_t h = engine->add_conn(3, relay_conn(relay.socket.addr()));
  ASSERT_TRUE(relay.accept_register());
  std::vector<std::uint8_t> hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i);
  relay.send_frame(FrameType::data, hundred);
  relay.send_frame(FrameType::data, {7});

  ASSERT_TRUE(engine->wait_mailbox(3, Clock::now() + 2s));
  // Smaller than the first datagram of 100 bytes: 64 are copied and length says 64.
  std::vector<std::uint8_t> small(64);
  std::optional<Received> got;
  // Retries in slices of 10 ms up to 2 s, so the result does not hang on how fast the engine's
  // thread runs.
  for (auto deadline = Clock::now() + 2s; !got && Clock::now() < deadline;) {
    engine->wait_mailbox(3, Clock::now() + 10ms);
    got = engine->recv_from_mailbox(3, small);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length, 64u);
  EXPECT_EQ(got->handle, h);
  EXPECT_EQ(small[63], 63);
  for (auto deadline = Clock::now() + 2s; Clock::now() < deadline;) {
    if ((got = engine->recv_from_mailbox(3, small))) break;
    engine->wait_mailbox(3, Clock::now() + 10ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length, 1u);  // the rest of the first datagram is gone

  // The register ack opens the relay path; the first authentic frame then connects. The public
  // address raises no event here and is read with public_addr().
  EXPECT_EQ(kinds(engine->take_events(3)),
            (std::vector<EngineEvent::Kind>{EngineEvent::Kind::path_relay, EngineEvent::Kind::connected}));
  EXPECT_TRUE(engine->take_events(3).empty());
  EXPECT_EQ(engine->public_addr(), relay.client);
}

TEST(Engine, PeerCloseRemovesTheConnection) {
  auto engine = loopback_engine();
  ScriptedRelay relay;
  std::uint32_t h = engine->add_conn(1, relay_conn(relay.socket.addr()));
  ASSERT_TRUE(relay.accept_register());
  relay.send_frame(FrameType::close, {});
  std::vector<EngineEvent> events;
  for (auto deadline = Clock::now() + 2s; Clock::now() < deadline;) {
    engine->wait_mailbox(1, Clock::now() + 10ms);
    for (auto& e : engine->take_events(1)) events.push_back(e);
    if (!events.empty() && events.back().kind == EngineEvent::Kind::closed) break;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, EngineEvent::Kind::closed);
  EXPECT_EQ(events.back().reason, CloseReason::peer_closed);
  EXPECT_EQ(engine->send_to_conn(h, {}), SendResult::no_conn);
}

TEST(Engine, CloseAndShutdownSendThreeCloseFrames) {
  // Declared outside the block so that its socket outlives the engine and still receives what the
  // shutdown sends.
  ScriptedRelay relay;
  {
    auto engine = loopback_engine();
    std::uint32_t h = engine->add_conn(1, relay_conn(relay.socket.addr()));
    ASSERT_TRUE(relay.accept_register());
    // Close frames go only to live paths, so the engine must have handled the ack first;
    // accept_register returns as soon as the ack is sent.
    ASSERT_TRUE(wait_for_event(*engine, 1, EngineEvent::Kind::path_relay));
    engine->close_conn(h);
    // No wait here: the closed event is already in the mailbox when close_conn returns.
    auto events = engine->take_events(1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, EngineEvent::Kind::closed);
    EXPECT_EQ(events.back().reason, CloseReason::local);
    EXPECT_EQ(relay.count_frames(FrameType::close, 300ms), 3);

    engine->add_conn(1, relay_conn(relay.socket.addr(), kConnId + 1));
    ASSERT_TRUE(relay.accept_register());
    ASSERT_TRUE(wait_for_event(*engine, 1, EngineEvent::Kind::path_relay));
  }  // shutdown
  EXPECT_EQ(relay.count_frames(FrameType::close, 300ms), 3);
}

// The engine takes datagrams from its one socket in order: once a marker sent
// after them on a second connection (mailbox 2) is in, every datagram before
// it has been handled. Waiting on it paces a sender without guessing at time.
bool handled_up_to_a_marker(Engine& engine, ScriptedRelay& relay) {
  // The connection behind mailbox 2 must be registered. Each call adds one datagram there and
  // takes one out, so whatever arrives is this call's marker and its content need not be checked.
  relay.send_frame(FrameType::data, {0xff}, kConnId + 1);
  std::vector<std::uint8_t> buf(16);
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    if (engine.recv_from_mailbox(2, buf)) return true;
    engine.take_events(2);
    engine.wait_mailbox(2, Clock::now() + 10ms);
  }
  return false;
}

TEST(Engine, MailboxKeepsTheNewestDatagrams) {
  auto engine = loopback_engine();
  ScriptedRelay relay;
  engine->add_conn(1, relay_conn(relay.socket.addr()));
  ASSERT_TRUE(relay.accept_register());
  engine->add_conn(2, relay_conn(relay.socket.addr(), kConnId + 1));
  ASSERT_TRUE(relay.accept_register());
  // Ten more than a mailbox holds, so the ten oldest, numbers 0 to 9, are pushed out.
  constexpr std::uint32_t kSent = kMailboxDatagrams + 10;
  for (std::uint32_t i = 0; i < kSent; ++i) {
    // The number goes high byte first, so 300 is sent as 1, 44 and read back as 1 * 256 + 44.
    relay.send_frame(FrameType::data, {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    // Keep what waits in the socket's buffer well under its size, however slow the engine's thread runs.
    if (i % 512 == 511) {
      ASSERT_TRUE(handled_up_to_a_marker(*engine, relay));
    }
  }
  // The last numbers may still be on their way until this marker is in, so mailbox 1 must not be
  // read earlier.
  ASSERT_TRUE(handled_up_to_a_marker(*engine, relay));
  std::vector<std::uint8_t> buf(2048);
  std::vector<std::uint32_t> seen;
  while (auto got = engine->recv_from_mailbox(1, buf)) seen.push_back(buf[0] << 8 | buf[1]);
  ASSERT_EQ(seen.size(), kMailboxDatagrams);
  EXPECT_EQ(seen.back(), kSent - 1);
  EXPECT_EQ(seen.front(), kSent - kMailboxDatagrams);
}

TEST(Engine, WaitReturnsAtTheDeadlineOrAtOnce) {
  auto engine = loopback_engine();
  auto start = Clock::now();
  EXPECT_FALSE(engine->wait_mailbox(5, start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(Engine, LocalAddressTowardsATarget) {
  auto engine = loopback_engine();
  auto local = engine->local_addr_towards(SocketAddr::v4({127, 0, 0, 1}, 9));
  ASSERT_TRUE(local);
  EXPECT_EQ(to_string(*local), "127.0.0.1:" + std::to_string(engine->local_addr().port));
  EXPECT_FALSE(engine->local_addr_towards(*parse_socket_addr("[::1]:9")));
}

TEST(Engine, BindsIpv6AndReportsBindErrors) {
  auto v6 = create_engine(*parse_socket_addr("[::1]:0"));
  // A host without IPv6 loopback fails to bind, so these checks run just where it exists.
  if (v6) {
    EXPECT_FALSE((*v6)->local_addr().is_v4());
    EXPECT_NE((*v6)->local_addr().port, 0);
  }
  auto first = loopback_engine();
  // first has to stay alive here: its socket still holds the port, which is what makes the second
  // bind fail.
  auto taken = create_engine(first->local_addr());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), std::errc::address_in_use);
}

}  // namespace
}  // namespace kel::net
