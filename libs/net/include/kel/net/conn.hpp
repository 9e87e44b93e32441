#pragma once
// One end of a relay connection: registration with the relay, direct
// candidates, path choice, sealing and the replay window. It never touches
// a socket or a clock: the engine calls it with the time and sends what it
// queues in outgoing.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kel/net/datagram.hpp"
#include "kel/net/replay_window.hpp"
#include "kel/net/sealing.hpp"
#include "kel/net/socket_addr.hpp"

namespace kel::net {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

struct RelayConfig {
  SocketAddr addr;
  std::vector<std::uint8_t> ticket;
  bool relay_only = false;  // no candidates, direct frames ignored
};

struct ConnConfig {
  std::optional<RelayConfig> relay;
  std::vector<SocketAddr> candidates;
  std::uint64_t conn_id = 0;
  ConnKey key;
  std::uint8_t side = 0;
};

struct ConnPath {
  enum class Kind : std::uint8_t { none, relay, direct };
  Kind kind = Kind::none;
  SocketAddr direct;  // only for Kind::direct

  static ConnPath none() { return {}; }
  static ConnPath relay() { return {Kind::relay, {}}; }
  static ConnPath to(const SocketAddr& a) { return {Kind::direct, a}; }
  friend bool operator==(const ConnPath&, const ConnPath&) = default;
};

enum class CloseReason : std::uint8_t { local = 0, peer_closed = 1, idle = 2 };

namespace conn_event {
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct PathChanged {
  ConnPath path;
  friend bool operator==(const PathChanged&, const PathChanged&) = default;
};
struct PublicAddr {
  SocketAddr addr;
  friend bool operator==(const PublicAddr&, const PublicAddr&) = default;
};
struct Closed {
  CloseReason reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace conn_event

using ConnEvent = std::variant<conn_event::Connected, conn_event::PathChanged, conn_event::PublicAddr, conn_event::Closed>;

struct Outgoing {
  SocketAddr to;
  Datagram datagram;
};

struct Candidate {
  Instant next_probe;
  std::optional<Instant> last_pong;
  SocketAddr addr;
  std::uint32_t probes = 0;
};

struct RelayState {
  std::vector<std::uint8_t> ticket;
  SocketAddr addr;
  bool registered = false;
  Instant next_register;
  Duration register_backoff;
  Instant next_keepalive;
  std::uint64_t keepalive_counter = 0;
  Instant next_relay_probe;
  std::optional<Instant> last_heard;
  std::optional<Instant> last_pong;
  std::optional<SocketAddr> public_addr;
};

class Conn {
 public:
  static constexpr std::size_t kMaxCandidates = 16;

  Conn(Instant now, const ConnConfig& config);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the timers; the time by which it wants the next tick.
  Instant tick(Instant now);
  // The plaintext of a data frame, or nothing.
  std::optional<std::vector<std::uint8_t>> handle_datagram(Instant now, const SocketAddr& source,
                                                           const ParsedDatagram& message);
  // A datagram to send at once, or nothing (no path). Queues nothing.
  std::optional<Outgoing> send_data(Instant now, ByteView payload);
  void close(Instant now);

  std::vector<Outgoing> take_outgoing() { return std::exchange(outgoing_, {}); }
  std::vector<ConnEvent> take_events() { return std::exchange(events_, {}); }

  std::uint64_t conn_id() const { return conn_id_; }
  std::uint8_t side() const { return cipher_.side(); }
  bool connected() const { return connected_; }
  std::optional<CloseReason> closed() const { return closed_; }
  const ConnPath& path() const { return path_; }
  const std::vector<Candidate>& candidates() const { return candidates_; }
  const std::optional<RelayState>& relay() const { return relay_; }

 private:
  struct Accepted {
    bool accepted;
    std::size_t index;
  };
  enum class Via { relay, direct };

  Accepted add_candidate(Instant now, const SocketAddr& addr);
  std::optional<SocketAddr> best_direct_path(Instant now) const;
  void update_path(Instant now);
  void set_public_addr(const SocketAddr& addr);
  std::optional<std::vector<std::uint8_t>> accept_frame(Instant now, std::optional<SocketAddr> direct_origin,
                                                        FrameType type, std::uint64_t seq, ByteView body);
  // Seals a frame with the next seq, for the relay or for an address.
  Outgoing seal_for(Via via, const SocketAddr& to, FrameType type, ByteView payload);
  void send_probe(Via via, const SocketAddr& to);
  void close_with(CloseReason reason);

  std::uint64_t conn_id_;
  FrameCipher cipher_;
  Instant created_;
  std::optional<Instant> last_rx_;
  bool connected_ = false;
  std::uint64_t next_seq_ = 0;
  ReplayWindow window_;
  ConnPath path_;
  std::vector<Candidate> candidates_;
  std::optional<RelayState> relay_;
  bool relay_only_ = false;
  std::optional<CloseReason> closed_;
  std::vector<Outgoing> outgoing_;
  std::vector<ConnEvent> events_;
};

}  // namespace kel::net
