/*
 * Keeps one connection alive over a relay, direct addresses or both, and moves between them as
 * they come and go. tick drives everything timed: idle close, registration, keepalives and pings.
 * handle_datagram sorts incoming messages and passes sealed frames to accept_frame, whose pongs
 * mark a path as fresh. Both finish in update_path, which turns registration and pong times into
 * the current path and reports changes. Replies, probes and events pile up in outgoing_ and
 * events_ until the caller takes them, while send_data returns its datagram directly. Once closed_
 * is set, the entry points do nothing more.
 */
#include "kel/net/conn.hpp"

#include <algorithm>

namespace kel::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kRegisterFirst = milliseconds(250);
constexpr Duration kRegisterMax = seconds(2);
constexpr Duration kKeepalive = seconds(5);
// Three keepalive intervals, so a lost keepalive or two does not end the registration.
constexpr Duration kRelaySilent = seconds(15);
constexpr Duration kProbeFresh = milliseconds(500);
constexpr Duration kProbeStale = milliseconds(200);
constexpr Duration kProbeGiveUp = seconds(5);
constexpr std::uint32_t kEagerProbes = 25;
// Three times kProbeFresh, so a working path survives a lost ping or pong without being dropped.
constexpr Duration kFresh = milliseconds(1500);
constexpr Duration kRecheck = milliseconds(1);
constexpr Duration kIdleFirst = seconds(15);
constexpr Duration kIdle = seconds(10);
constexpr int kCloseFrames = 3;
constexpr Duration kDefaultDeadline = seconds(3600);

// Inclusive limit: a pong exactly 1500 ms old still counts, and a path that never answered is not
// fresh.
bool fresh(const std::optional<Instant>& last_pong, Instant now) {
  return last_pong && now - *last_pong <= kFresh;
}

}  // namespace

Conn::Conn(Instant now, const ConnConfig& config)
    : conn_id_(config.conn_id), cipher_(config.key, config.side), created_(now) {
  if (config.relay) {
    RelayState r;
    r.ticket = config.relay->ticket;
    r.addr = config.relay->addr;
    r.next_register = now;
    r.register_backoff = kRegisterFirst;
    r.next_keepalive = now;
    r.next_relay_probe = now;
    relay_ = std::move(r);
    relay_only_ = config.relay->relay_only;
  }
  // relay_ has to be filled in before this loop, because add_candidate compares each address with
  // the relay's.
  if (!relay_only_)
    for (const auto& c : config.candidates) add_candidate(now, c);
}

Instant Conn::tick(Instant now) {
  Instant deadline = now + kDefaultDeadline;
  if (closed_) return deadline;

  // Before any frame has been accepted the limit is 15 s from creation, afterwards 10 s from the
  // last accepted frame. Relay control messages do not extend either.
  if ((last_rx_ && now - *last_rx_ > kIdle) || (!last_rx_ && now - created_ > kIdleFirst)) {
    close_with(CloseReason::idle);
    return now + kDefaultDeadline;
  }
  deadline = last_rx_ ? *last_rx_ + kIdle : created_ + kIdleFirst;

  if (relay_) {
    RelayState& r = *relay_;
    if (r.registered && (!r.last_heard || now - *r.last_heard > kRelaySilent)) {
      r.registered = false;
      r.next_register = now;
    }
    if (!r.registered) {
      if (now >= r.next_register) {
        outgoing_.push_back({r.addr, write_register(conn_id_, side(), r.ticket)});
        r.next_register = now + r.register_backoff;
        // The wait doubles up to 2 s: with prompt ticks and no ack, registrations go out at 0,
        // 250, 750, 1750 and 3750 ms, then every 2 s. An ack resets it to 250 ms.
        r.register_backoff = std::min(r.register_backoff * 2, kRegisterMax);
      }
      deadline = std::min(deadline, r.next_register);
    } else {
      if (now >= r.next_keepalive) {
        r.keepalive_counter += 1;
        outgoing_.push_back({r.addr, write_keepalive(conn_id_, side(), r.keepalive_counter)});
        r.next_keepalive = now + kKeepalive;
      }
      bool probe_due = false;
      if (now >= r.next_relay_probe) {
        // The relay's last pong only sets the probing rate here; whether the relay can be the path
        // depends on registered alone.
        r.next_relay_probe = now + (fresh(r.last_pong, now) ? kProbeFresh : kProbeStale);
        probe_due = true;
      }
      deadline = std::min({deadline, r.next_keepalive, r.next_relay_probe});
      if (probe_due) send_probe(Via::relay, r.addr);
    }
  }

  if (!relay_only_) {
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      Candidate& c = candidates_[i];
      if (now >= c.next_probe) {
        c.probes += 1;
        if (fresh(c.last_pong, now)) c.next_probe = now + kProbeFresh;
        else if (c.probes >= kEagerProbes) c.next_probe = now + kProbeGiveUp;
        else c.next_probe = now + kProbeStale;
        SocketAddr to = c.addr;
        send_probe(Via::direct, to);
      }
      // send_probe does not touch the list, so the reference stays valid.
      deadline = std::min(deadline, c.next_probe);
      // fresh still holds at exactly last_pong + 1500 ms, so the wake-up is set 1 ms later, when
      // update_path can see that the path has expired.
      if (c.last_pong && *c.last_pong + kFresh > now) deadline = std::min(deadline, *c.last_pong + kFresh + kRecheck);
    }
  }

  update_path(now);
  return deadline;
}

std::optional<std::vector<std::uint8_t>> Conn::handle_datagram(Instant now, const SocketAddr& source,
                                                               const ParsedDatagram& message) {
  if (closed_) return std::nullopt;
  // Matched by full address and port; this decides which message kinds are accepted below.
  const bool from_relay = relay_ && source == relay_->addr;
  const std::uint8_t own = side();
  const std::uint8_t peer = static_cast<std::uint8_t>(1 - own);
  std::optional<std::vector<std::uint8_t>> data;

  if (const auto* ack = std::get_if<ParsedRegisterAck>(&message)) {
    if (ack->side == own && from_relay) {
      RelayState& r = *relay_;
      bool was_registered = r.registered;
      r.registered = true;
      r.register_backoff = kRegisterFirst;
      r.last_heard = now;
      r.next_keepalive = now + kKeepalive;
      // Only a new registration makes a relay ping due at once; a repeated ack leaves the probe
      // schedule alone.
      if (!was_registered) r.next_relay_probe = now;
      set_public_addr(ack->address);
    }
  } else if (const auto* notice = std::get_if<ParsedAddressNotice>(&message)) {
    if (from_relay) {
      relay_->last_heard = now;
      set_public_addr(notice->address);
    }
  } else if (const auto* drop = std::get_if<ParsedRelayDrop>(&message)) {
    // Ignored when not registered, since otherwise repeated drops would keep resetting the
    // backoff.
    if (drop->side == own && from_relay && relay_->registered) {
      relay_->registered = false;
      relay_->next_register = now;
      relay_->register_backoff = kRegisterFirst;
    }
  } else if (const auto* relayed = std::get_if<ParsedRelayedToClient>(&message)) {
    if (from_relay && relayed->side == peer) {
      relay_->last_heard = now;
      data = accept_frame(now, std::nullopt, relayed->frame_type, relayed->seq, relayed->body);
    }
  } else if (const auto* direct = std::get_if<ParsedDirect>(&message)) {
    if (!from_relay && !relay_only_) data = accept_frame(now, source, direct->frame_type, direct->seq, direct->body);
  }
  // Needed after any message, as a pong, an ack or a drop may have changed the best path. After a
  // close it adds no event, because close_with has already cleared path_.
  update_path(now);
  return data;
}

std::optional<std::vector<std::uint8_t>> Conn::accept_frame(Instant now, std::optional<SocketAddr> direct_origin,
                                                            FrameType type, std::uint64_t seq, ByteView body) {
  auto plain = open_sealed(cipher_, type, conn_id_, seq, body);
  if (!plain) return std::nullopt;
  // Must follow the successful open: check records seq, so a forged frame tested first could use
  // up the number of a genuine one.
  if (window_.check(seq) != ReplayWindow::Verdict::accepted) return std::nullopt;
  last_rx_ = now;
  if (!connected_) {
    connected_ = true;
    events_.push_back(conn_event::Connected{});
  }
  Accepted candidate{false, 0};
  // An authenticated frame from a new address makes that address a candidate, due for a ping on
  // the next tick. It carries data only after a pong comes back.
  if (direct_origin) candidate = add_candidate(now, *direct_origin);

  switch (type) {
    case FrameType::data: return plain;
    case FrameType::ping: {
      Datagram echoed;
      put_u64(echoed, seq);
      // The pong returns the way the ping came, so it proves that very path in both directions.
      if (direct_origin) outgoing_.push_back(seal_for(Via::direct, *direct_origin, FrameType::pong, echoed));
      else outgoing_.push_back(seal_for(Via::relay, relay_->addr, FrameType::pong, echoed));
      break;
    }
    case FrameType::pong:
      if (plain->size() < 8) break;
      if (!direct_origin) relay_->last_pong = now;
      else if (candidate.accepted) candidates_[candidate.index].last_pong = now;
      break;
    case FrameType::close:
      if (!closed_) close_with(CloseReason::peer_closed);
      break;
  }
  return std::nullopt;
}

// Finds or appends an address. A known one returns its existing index with its probe state
// untouched; a full list or the relay's own address is refused.
Conn::Accepted Conn::add_candidate(Instant now, const SocketAddr& addr) {
  for (std::size_t i = 0; i < candidates_.size(); ++i)
    if (candidates_[i].addr == addr) return {true, i};
  if (candidates_.size() >= kMaxCandidates) return {false, 0};
  if (relay_ && relay_->addr == addr) return {false, 0};
  candidates_.push_back(Candidate{now, std::nullopt, addr, 0});
  return {true, candidates_.size() - 1};
}

// Stays with the current direct address while it is fresh, even if another answered more recently,
// so that the path does not flip with every pong. Otherwise the latest fresh pong wins.
std::optional<SocketAddr> Conn::best_direct_path(Instant now) const {
  if (path_.kind == ConnPath::Kind::direct) {
    for (const auto& c : candidates_)
      if (c.addr == path_.direct && fresh(c.last_pong, now)) return c.addr;
  }
  const Candidate* best = nullptr;
  for (const auto& c : candidates_) {
    if (!fresh(c.last_pong, now)) continue;
    if (!best || *c.last_pong >= *best->last_pong) best = &c;  // later in the list wins a tie
  }
  if (!best) return std::nullopt;
  return best->addr;
}

void Conn::update_path(Instant now) {
  ConnPath next = ConnPath::none();
  if (!closed_) {
    std::optional<SocketAddr> direct = relay_only_ ? std::nullopt : best_direct_path(now);
    if (direct) next = ConnPath::to(*direct);
    else if (relay_ && relay_->registered) next = ConnPath::relay();
  }
  if (next != path_) {
    path_ = next;
    events_.push_back(conn_event::PathChanged{next});
  }
}

// Requires relay_ to be set; callers ensure this by checking from_relay first.
void Conn::set_public_addr(const SocketAddr& addr) {
  if (relay_->public_addr != addr) {
    relay_->public_addr = addr;
    events_.push_back(conn_event::PublicAddr{addr});
  }
}

Outgoing Conn::seal_for(Via via, const SocketAddr& to, FrameType type, ByteView payload) {
  // One counter serves both paths and all frame types, because the nonce is built from side and
  // seq and must not repeat under the same key. It starts at 1, as the replay window has a
  // separate verdict for zero.
  next_seq_ += 1;
  bool relayed = via == Via::relay;
  Datagram d = write_frame_header(conn_id_, relayed, side(), type, next_seq_, payload.size());
  seal_frame(cipher_, type, conn_id_, next_seq_, payload, d);
  return {to, std::move(d)};
}

void Conn::send_probe(Via via, const SocketAddr& to) { outgoing_.push_back(seal_for(via, to, FrameType::ping, {})); }

std::optional<Outgoing> Conn::send_data(Instant now, ByteView payload) {
  if (closed_) return std::nullopt;
  if (!relay_only_) {
    // Freshness is judged at now rather than taken from path_, which may be out of date between
    // ticks.
    if (auto direct = best_direct_path(now)) return seal_for(Via::direct, *direct, FrameType::data, payload);
  }
  if (relay_ && relay_->registered) return seal_for(Via::relay, relay_->addr, FrameType::data, payload);
  return std::nullopt;
}

// Close frames are repeated on each usable path since datagrams can be lost. They are sealed and
// queued before close_with, and the caller still has to collect them from take_outgoing.
void Conn::close(Instant now) {
  if (closed_) return;
  if (relay_ && relay_->registered)
    for (int i = 0; i < kCloseFrames; ++i) outgoing_.push_back(seal_for(Via::relay, relay_->addr, FrameType::close, {}));
  if (auto direct = best_direct_path(now))
    for (int i = 0; i < kCloseFrames; ++i) outgoing_.push_back(seal_for(Via::direct, *direct, FrameType::close, {}));
  close_with(CloseReason::local);
}

void Conn::close_with(CloseReason reason) {
  closed_ = reason;
  path_ = ConnPath::none();  // no PathChanged for a close
  events_.push_back(conn_event::Closed{reason});
}

}  // namespace kel::net
