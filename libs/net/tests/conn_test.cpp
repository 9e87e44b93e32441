// The connection's state rules, driven with a scripted peer: the test plays
// the relay and the other end, lays out their datagrams and reads what the
// connection queues.

#include "kel/net/conn.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace kel::net {
namespace {

using namespace std::chrono_literals;

const SocketAddr kRelay = SocketAddr::v4({127, 0, 0, 1}, 9000);
const SocketAddr kOther = SocketAddr::v4({127, 0, 0, 2}, 9000);
const SocketAddr kPeerA = SocketAddr::v4({127, 0, 0, 1}, 5001);
const SocketAddr kPeerB = SocketAddr::v4({127, 0, 0, 1}, 5002);
constexpr std::uint64_t kConnId = 0xabc;

// Gives both ends the same key: config() and ScriptedPeer call this. Byte i is i * 7 + 1, so 1, 8,
// 15 up to 218 for i = 31, with no wrap.
ConnKey test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return ConnKey(k);
}

// The connection under test is side 0, opposite the cipher of side 1 in ScriptedPeer. Candidates
// may be passed along with relay_only, to show that they are then ignored.
ConnConfig config(bool with_relay, bool relay_only, std::vector<SocketAddr> candidates = {}) {
  ConnConfig c;
  if (with_relay) c.relay = RelayConfig{kRelay, {'t', '0'}, relay_only};
  c.candidates = std::move(candidates);
  c.conn_id = kConnId;
  c.key = test_key();
  c.side = 0;
  return c;
}

// The other end (side 1) of the connection, as the test scripts it.
struct ScriptedPeer {
  FrameCipher cipher{test_key(), 1};
  // Rises before each frame, so the first carries 1, and is shared by relayed and direct frames; a
  // number used twice would look like a replay.
  std::uint64_t seq = 0;

  // Builds a frame as it looks on arrival. The header writer gives relayed frames the
  // client-to-relay type, so byte 1 is changed after sealing, as a forwarding relay would do. The
  // side argument goes into the header; the cipher stays that of side 1.
  Datagram frame(bool relayed, FrameType type, ByteView payload, std::uint8_t side = 1) {
    ++seq;
    Datagram d = write_frame_header(kConnId, relayed, side, type, seq, payload.size());
    seal_frame(cipher, type, kConnId, seq, payload, d);
    if (relayed) d[1] = msg::kRelayedToClient;
    return d;
  }
  Datagram pong(bool relayed, std::size_t payload_len = 8) { return frame(relayed, FrameType::pong, Datagram(payload_len)); }

  // What the connection sealed, opened as side 1 would.
  std::optional<std::pair<FrameType, std::uint64_t>> open(const Datagram& d) const {
    auto p = parse_datagram(d);
    if (!p) return std::nullopt;
    if (auto* r = std::get_if<ParsedRelayedFromClient>(&*p)) {
      if (open_sealed(cipher, r->frame_type, r->conn_id, r->seq, r->body)) return std::pair{r->frame_type, r->seq};
    } else if (auto* dir = std::get_if<ParsedDirect>(&*p)) {
      if (open_sealed(cipher, dir->frame_type, dir->conn_id, dir->seq, dir->body)) return std::pair{dir->frame_type, dir->seq};
    }
    return std::nullopt;
  }
};

// Plays the arrival of d from the given address. The datagram must parse; the result is the
// payload when it was a data frame that the connection accepted.
std::optional<std::vector<std::uint8_t>> feed(Conn& c, Instant now, const SocketAddr& from, const Datagram& d) {
  auto p = parse_datagram(d);
  EXPECT_TRUE(p);
  return c.handle_datagram(now, from, *p);
}

Datagram ack(std::uint8_t side, const SocketAddr& seen = SocketAddr::v4({203, 0, 113, 5}, 40000)) {
  return write_register_ack(kConnId, side, seen);
}

int count_type(const std::vector<Outgoing>& out, std::uint8_t type) {
  int n = 0;
  for (const auto& o : out) n += o.datagram[1] == type;
  return n;
}

TEST(Conn, SilentRelayRegisterBackoffThenIdleClose) {
  Instant t0{};
  Conn c(t0, config(true, true));
  std::vector<Duration> registers;
  Instant now = t0;
  while (!c.closed()) {
    Instant next = c.tick(now);
    for (const auto& o : c.take_outgoing()) {
      EXPECT_EQ(o.to, kRelay);
      EXPECT_EQ(o.datagram, write_register(kConnId, 0, std::vector<std::uint8_t>{'t', '0'}));
      registers.push_back(now - t0);
    }
    ASSERT_GE(next, now);
    now = std::max(next, now + 1ms);  // the engine's floor
  }
  // The gaps double from 250 ms to a cap of 2 s: 250, 500, 1000, 2000, 2000 and so on. The next
  // register would fall at 15750 ms, after the idle close that comes just past 15 s, so the list
  // ends at 13750.
  std::vector<Duration> want = {0ms, 250ms, 750ms, 1750ms, 3750ms, 5750ms, 7750ms, 9750ms, 11750ms, 13750ms};
  EXPECT_EQ(registers, want);
  EXPECT_GT(now - t0, 15s);
  EXPECT_EQ(c.closed(), CloseReason::idle);
  auto events = c.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ConnEvent{conn_event::Closed{CloseReason::idle}});
}

TEST(Conn, RegisterAckOnlyForOwnSideFromTheRelay) {
  Instant t0{};
  Conn c(t0, config(true, true));
  c.tick(t0);
  c.take_outgoing();
  // Right source but wrong side, then right side but wrong source: neither may register the
  // connection or raise an event.
  feed(c, t0 + 10ms, kRelay, ack(1));
  feed(c, t0 + 10ms, kOther, ack(0));
  EXPECT_FALSE(c.relay()->registered);
  EXPECT_TRUE(c.take_events().empty());

  feed(c, t0 + 20ms, kRelay, ack(0));
  EXPECT_TRUE(c.relay()->registered);
  auto events = c.take_events();
  ASSERT_EQ(events.size(), 2u);  // the public address comes before the path
  EXPECT_EQ(events[0], ConnEvent{conn_event::PublicAddr{SocketAddr::v4({203, 0, 113, 5}, 40000)}});
  EXPECT_EQ(events[1], ConnEvent{conn_event::PathChanged{ConnPath::relay()}});

  // The first ping through the relay goes at the next tick; the keepalive 5 s after the ack.
  c.tick(t0 + 21ms);
  auto out = c.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].datagram[1], msg::kRelayedFromClient);
  c.tick(t0 + 5020ms);
  EXPECT_EQ(count_type(c.take_outgoing(), msg::kKeepalive), 1);
}

TEST(Conn, DropNoticeAndSilenceMakeItRegisterAgain) {
  Instant t0{};
  Conn c(t0, config(true, false, {kPeerB}));
  c.tick(t0);
  feed(c, t0, kRelay, ack(0));
  c.take_outgoing();
  c.take_events();

  feed(c, t0 + 1s, kRelay, write_relay_drop(kConnId, 1));  // the other side's drop
  EXPECT_TRUE(c.relay()->registered);
  feed(c, t0 + 1s, kRelay, write_relay_drop(kConnId, 0));
  EXPECT_FALSE(c.relay()->registered);
  EXPECT_EQ(c.take_events(), (std::vector<ConnEvent>{conn_event::PathChanged{ConnPath::none()}}));
  c.tick(t0 + 1s);
  EXPECT_EQ(count_type(c.take_outgoing(), msg::kRegister), 1);

  // Registered again; then nothing from the relay but a notice at 12 s,
  // while direct pongs keep the connection itself from going idle.
  feed(c, t0 + 2s, kRelay, ack(0));
  ScriptedPeer peer;
  // The pongs are 7, 4 and 6 s apart, below the 10 s idle limit of a connected pair. They come
  // from kPeerB, so they are no sign of life from the relay.
  for (auto at : {9s, 16s, 20s, 26s}) feed(c, t0 + at, kPeerB, peer.pong(false));
  // Fed after the pong of 26 s, but its own time of 12 s is what counts for the relay: 12 + 15 =
  // 27 s.
  feed(c, t0 + 12s, kRelay, write_address_notice(kConnId, 1, SocketAddr::v4({203, 0, 113, 5}, 40000)));
  c.take_outgoing();
  c.tick(t0 + 27s);  // exactly 15 s of silence still counts as heard
  EXPECT_TRUE(c.relay()->registered);
  EXPECT_EQ(count_type(c.take_outgoing(), msg::kRegister), 0);
  c.tick(t0 + 27001ms);
  EXPECT_FALSE(c.relay()->registered);
  EXPECT_EQ(count_type(c.take_outgoing(), msg::kRegister), 1);
}

TEST(Conn, RelayOnlyIgnoresDirectFramesAndItsOwnSide) {
  Instant t0{};
  Conn c(t0, config(true, true, {kPeerB}));
  EXPECT_TRUE(c.candidates().empty());
  c.tick(t0);
  feed(c, t0, kRelay, ack(0));
  ScriptedPeer peer;
  feed(c, t0 + 1ms, kPeerB, peer.frame(false, FrameType::data, Datagram{1}));
  // Frames marked with the connection's own side are ignored even when they come from the relay.
  feed(c, t0 + 1ms, kRelay, peer.frame(true, FrameType::data, Datagram{2}, /*side=*/0));
  EXPECT_FALSE(c.connected());
  EXPECT_TRUE(c.candidates().empty());
  auto data = feed(c, t0 + 2ms, kRelay, peer.frame(true, FrameType::data, Datagram{3}));
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Datagram{3});
  EXPECT_TRUE(c.connected());
  for (int i = 0; i < 50; ++i) {
    c.tick(t0 + std::chrono::milliseconds(10 * i));
    for (const auto& o : c.take_outgoing()) EXPECT_EQ(o.to, kRelay);
  }
}

TEST(Conn, CandidatesAreCappedAndNeverTheRelay) {
  Instant t0{};
  std::vector<SocketAddr> many;
  for (std::uint16_t p = 1; p <= 17; ++p) many.push_back(SocketAddr::v4({10, 0, 0, 1}, p));
  many.insert(many.begin(), kRelay);
  Conn c(t0, config(true, false, many));
  // Of 18 entries the relay's address is skipped and the seventeenth port falls to the cap,
  // leaving ports 1 to 16. Had the relay taken a place, the last port would be 15.
  ASSERT_EQ(c.candidates().size(), 16u);
  EXPECT_EQ(c.candidates().back().addr.port, 16);

  Conn d(t0, config(true, false, {}));
  d.tick(t0);
  d.take_outgoing();
  ScriptedPeer peer;
  // kPeerB was not configured: an authentic direct frame makes its source a candidate, which the
  // next tick probes.
  feed(d, t0 + 5ms, kPeerB, peer.frame(false, FrameType::data, Datagram{9}));
  ASSERT_EQ(d.candidates().size(), 1u);
  EXPECT_EQ(d.candidates()[0].addr, kPeerB);
  d.tick(t0 + 5ms);
  int probes_to_b = 0;
  // Type 17 (0x11) is a direct ping: the type byte of a direct datagram is its frame type.
  for (const auto& o : d.take_outgoing()) probes_to_b += o.to == kPeerB && o.datagram[1] == 17;
  EXPECT_EQ(probes_to_b, 1);
}

TEST(Conn, ProbeScheduleOfACandidate) {
  Instant t0{};
  Conn c(t0, config(false, false, {kPeerB}));
  std::vector<Duration> probes;
  Instant now = t0;
  while (now - t0 < 15s) {
    Instant next = c.tick(now);
    for (const auto& o : c.take_outgoing())
      if (o.to == kPeerB) probes.push_back(now - t0);
    // No 1 ms floor here, since the probe times are compared exactly; tick has to return a later
    // instant each time or the loop would not end.
    now = next;
  }
  ASSERT_GE(probes.size(), 27u);
  // 25 quick probes at 0, 200 and so on up to 4800 ms, then one every 5 s: 9800 and 14800 ms, both
  // inside the 15 s window.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(probes[i], std::chrono::milliseconds(200 * i)) << i;
  EXPECT_EQ(probes[25], 4800ms + 5s);
  EXPECT_EQ(probes[26], 4800ms + 10s);

  // Answered pongs make it fresh: probes every 500 ms, and a direct path.
  Conn f(t0, config(false, false, {kPeerB}));
  ScriptedPeer peer;
  f.tick(t0);
  f.take_outgoing();
  feed(f, t0 + 10ms, kPeerB, peer.pong(false));
  EXPECT_EQ(f.path(), ConnPath::to(kPeerB));
  f.tick(t0 + 200ms);
  f.take_outgoing();
  // The probe due at 200 ms went out in that tick, and the pong had made the candidate fresh, so
  // the next is at 200 + 500 = 700 ms.
  EXPECT_EQ(f.candidates()[0].next_probe, t0 + 700ms);
}

TEST(Conn, ShortPongCountsAsAuthenticButRefreshesNoPath) {
  Instant t0{};
  Conn c(t0, config(false, false, {kPeerB}));
  ScriptedPeer peer;
  // Seven bytes are one short of the usual pong. The frame still opens, so it connects and
  // restarts the idle timer, but last_pong stays unset and no path opens.
  feed(c, t0 + 1ms, kPeerB, peer.pong(false, 7));
  EXPECT_TRUE(c.connected());
  EXPECT_FALSE(c.candidates()[0].last_pong);
  EXPECT_EQ(c.path(), ConnPath::none());
  EXPECT_EQ(c.take_events(), (std::vector<ConnEvent>{conn_event::Connected{}}));
  // Idle close is now 10 s after that frame, not 15 s after creation.
  c.tick(t0 + 10001ms);
  EXPECT_FALSE(c.closed());
  // The frame came at 1 ms: at 10001 ms the silence is exactly 10 s and still allowed, 1 ms more
  // closes.
  c.tick(t0 + 10002ms);
  EXPECT_EQ(c.closed(), CloseReason::idle);
}

TEST(Conn, FreshnessEndsJustAfterOneAndAHalfSeconds) {
  Instant t0{};
  Conn c(t0, config(true, false, {kPeerB}));
  c.tick(t0);
  feed(c, t0, kRelay, ack(0));
  ScriptedPeer peer;
  feed(c, t0 + 100ms, kPeerB, peer.pong(false));
  EXPECT_EQ(c.path(), ConnPath::to(kPeerB));
  c.take_events();
  // The deadline may reach no further than 1601 ms, when the pong of 100 ms stops being fresh; a
  // later one would let a sleeping caller miss the switch to the relay.
  Instant deadline = c.tick(t0 + 1000ms);
  EXPECT_LE(deadline, t0 + 1601ms);
  c.tick(t0 + 1600ms);
  EXPECT_EQ(c.path(), ConnPath::to(kPeerB));
  c.tick(t0 + 1601ms);
  EXPECT_EQ(c.path(), ConnPath::relay());
  auto events = c.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ConnEvent{conn_event::PathChanged{ConnPath::relay()}});
}

TEST(Conn, AnswersPingsTheWayTheyCame) {
  Instant t0{};
  Conn c(t0, config(true, false));
  c.tick(t0);
  feed(c, t0, kRelay, ack(0));
  c.take_outgoing();
  ScriptedPeer peer;
  feed(c, t0 + 1ms, kRelay, peer.frame(true, FrameType::ping, {}));
  feed(c, t0 + 2ms, kPeerA, peer.frame(false, FrameType::ping, {}));
  auto out = c.take_outgoing();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, kRelay);
  EXPECT_EQ(out[0].datagram[1], msg::kRelayedFromClient);
  EXPECT_EQ(out[1].to, kPeerA);
  EXPECT_EQ(out[1].datagram[1], 18);
  EXPECT_EQ(peer.open(out[0].datagram)->first, FrameType::pong);
  EXPECT_EQ(peer.open(out[1].datagram)->first, FrameType::pong);
  // A replayed ping is not answered again.
  Datagram again = peer.frame(true, FrameType::ping, {});
  feed(c, t0 + 3ms, kRelay, again);
  feed(c, t0 + 4ms, kRelay, again);
  // Of the two copies only the first gets a pong, as the second repeats a sequence number already
  // seen.
  EXPECT_EQ(c.take_outgoing().size(), 1u);
}

TEST(Conn, LocalCloseSendsThreeFramesPerLivePathRelayFirst) {
  Instant t0{};
  Conn c(t0, config(true, false, {kPeerB}));
  c.tick(t0);
  feed(c, t0, kRelay, ack(0));
  ScriptedPeer peer;
  // With the ack above this makes both paths live, which brings the close frames to 2 * 3 = 6.
  feed(c, t0 + 1ms, kPeerB, peer.pong(false));
  c.take_outgoing();
  c.take_events();
  c.close(t0 + 2ms);
  auto out = c.take_outgoing();
  ASSERT_EQ(out.size(), 6u);
  std::uint64_t first_seq = peer.open(out[0].datagram)->second;
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto opened = peer.open(out[i].datagram);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(opened->first, FrameType::close);
    // Each copy has its own sequence number, so the six are distinct frames, not repeats that a
    // replay check would drop.
    EXPECT_EQ(opened->second, first_seq + i);
    EXPECT_EQ(out[i].to, i < 3 ? kRelay : kPeerB);
  }
  // The exact list shows that closing raises no PathChanged, although path() becomes none.
  EXPECT_EQ(c.take_events(), (std::vector<ConnEvent>{conn_event::Closed{CloseReason::local}}));
  EXPECT_EQ(c.path(), ConnPath::none());
  // A closed connection has nothing scheduled, so tick answers with a deadline an hour away.
  EXPECT_EQ(c.tick(t0 + 3ms), t0 + 3ms + 3600s);
  EXPECT_FALSE(c.send_data(t0 + 3ms, Datagram{1}));
}

TEST(Conn, CloseFrameAsTheFirstFrame) {
  Instant t0{};
  Conn c(t0, config(true, true));
  c.tick(t0);
  feed(c, t0, kRelay, ack(0, SocketAddr::v4({127, 0, 0, 1}, 1)));
  c.take_events();
  ScriptedPeer peer;
  feed(c, t0 + 1ms, kRelay, peer.frame(true, FrameType::close, {}));
  EXPECT_EQ(c.take_events(),
            (std::vector<ConnEvent>{conn_event::Connected{}, conn_event::Closed{CloseReason::peer_closed}}));
  EXPECT_EQ(c.path(), ConnPath::none());
  EXPECT_FALSE(feed(c, t0 + 2ms, kRelay, peer.frame(true, FrameType::data, Datagram{1})));
}

TEST(Conn, SendDataPicksDirectThenRelayThenNothing) {
  Instant t0{};
  Conn c(t0, config(true, false, {kPeerB}));
  EXPECT_FALSE(c.send_data(t0, Datagram{1}));
  c.tick(t0);
  feed(c, t0, kRelay, ack(0));
  auto via_relay = c.send_data(t0 + 1ms, Datagram{1});
  ASSERT_TRUE(via_relay);
  EXPECT_EQ(via_relay->to, kRelay);
  ScriptedPeer peer;
  feed(c, t0 + 2ms, kPeerB, peer.pong(false));
  c.take_outgoing();
  auto direct = c.send_data(t0 + 3ms, Datagram{1});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->to, kPeerB);
  EXPECT_EQ(direct->datagram[1], 16);
  EXPECT_TRUE(c.take_outgoing().empty());  // send_data queues nothing itself
}

// Two connections through a relay that the test runs in memory.
TEST(Conn, TwoEndsTalkThroughAForwardingRelay) {
  Instant t0{};
  ConnConfig ca = config(true, true);
  ConnConfig cb = config(true, true);
  // The ends must differ in side: each ignores frames marked with its own.
  cb.side = 1;
  Conn a(t0, ca), b(t0, cb);
  Instant now = t0;
  bool got = false;
  for (int turn = 0; turn < 20 && !got; ++turn) {
    now += 10ms;
    a.tick(now);
    b.tick(now);
    for (auto* from : {&a, &b}) {
      Conn* to = from == &a ? &b : &a;
      const SocketAddr src = from == &a ? kPeerA : kPeerB;
      for (auto& o : from->take_outgoing()) {
        auto p = parse_datagram(o.datagram);
        ASSERT_TRUE(p);
        // The ack repeats the side of the register, as a connection accepts only its own, and
        // names the sender's address as the relay would see it.
        if (auto* r = std::get_if<ParsedRegister>(&*p)) feed(*from, now, kRelay, write_register_ack(kConnId, r->side, src));
        // Forwarding changes the type byte alone; the frame stays sealed, and the receiver sees
        // kRelay as the source.
        if (std::holds_alternative<ParsedRelayedFromClient>(*p)) {
          Datagram forwarded = o.datagram;
          forwarded[1] = msg::kRelayedToClient;
          feed(*to, now, kRelay, forwarded);
        }
      }
    }
    if (a.connected() && b.connected()) {
      auto out = a.send_data(now, Datagram{'x'});
      ASSERT_TRUE(out);
      // send_data returns its datagram instead of queueing it, so the test forwards this one by
      // hand.
      out->datagram[1] = msg::kRelayedToClient;
      auto data = feed(b, now, kRelay, out->datagram);
      ASSERT_TRUE(data);
      EXPECT_EQ(*data, Datagram{'x'});
      got = true;
    }
  }
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace kel::net
