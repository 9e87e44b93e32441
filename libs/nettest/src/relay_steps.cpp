/*
 * Tests one relay with two sockets in this process: A, side 0, sends and measures, while B, side
 * 1, answers. test_relay runs the steps in order and returns at the first failure up to the
 * connection, leaving later fields unset; after that, the three measurements all run whatever
 * their results. B's mailbox is read by the test's own thread until the connection is up and by
 * the echo thread from then on, so that thread must not start earlier. The two threads share B's
 * engine, a stop flag and the burst counter.
 */
#include "kel/nettest/relay_steps.hpp"

#include <netdb.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace kel::nettest {

using net::ByteView;
using net::Clock;
using net::ConnConfig;
using net::ConnKey;
using net::create_engine;
using net::Engine;
using net::EngineEvent;
using net::from_sockaddr;
using net::Instant;
using net::kMaxPayload;
using net::parse_socket_addr;
using net::RelayConfig;
using net::SendResult;
using net::SocketAddr;

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kMailbox = 1;
constexpr std::size_t kBuffer = 2048;
constexpr auto kAnswerLimit = 3s;
constexpr auto kConnectLimit = 5s;
constexpr auto kPollStep = 10ms;
constexpr auto kEchoStep = 20ms;

constexpr std::uint32_t kPings = 50;
constexpr std::size_t kPingSize = 64;
// The last of 50 pings is due 49 * 20 = 980 ms after the start, which leaves about a second of the
// 2 s window for late replies.
constexpr auto kPingGap = 20ms;
constexpr auto kPingWindow = 2s;

constexpr std::uint32_t kLarge = 5;
constexpr std::size_t kLargeSize = kMaxPayload;
constexpr std::uint32_t kBurst = 200;
constexpr std::size_t kBurstSize = 1100;
// 190 of 200 is 95%, so up to 10 lost packets still pass.
constexpr std::uint32_t kBurstPass = 190;
constexpr auto kAfterSend = 1s;

void put_u32_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to 32 unsigned bits before shifting; otherwise it would be promoted to int,
// and a top byte of 128 or more would shift into the sign bit.
std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Layout: the tag in byte 0, the number in bytes 1 to 4 with the lowest byte first, then zeros.
// Number 300 is stored as 2c 01 00 00. The size must be at least 5.
std::vector<std::uint8_t> numbered(char tag, std::size_t size, std::uint32_t n) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = static_cast<std::uint8_t>(tag);
  put_u32_le(b, 1, n);
  return b;
}

double ms_between(Instant from, Instant to) { return ms_tenth(to - from); }

NetCheck not_run() { return {}; }

}  // namespace

std::optional<std::uint64_t> parse_conn_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // If any of the top four bits is set, the next shift would push it out, so the text is
    // refused. The test is on the value and not on the length, so leading zeros are allowed in any
    // number.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<ConnKey> decode_conn_key(std::string_view text) {
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters, with 2 bits left
  // over.
  if (text.size() != 43) return std::nullopt;
  // libsodium returns 1 when it is already initialised, so only a negative result is a failure and
  // calling this again for every key is fine.
  if (sodium_init() < 0) return std::nullopt;
  ConnKey key;
  std::size_t len = 0;
  // When given an end pointer, the decoder may stop at a foreign character and still report
  // success. Comparing the end with the end of the text is what catches that.
  const char* end = nullptr;
  // libsodium refuses characters outside the alphabet (so "=" too) and
  // unused low bits that are not zero.
  if (sodium_base642bin(key.bytes.data(), key.bytes.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      len != 32 || end != text.data() + text.size())
    return std::nullopt;
  return key;
}

std::optional<TestDescription> read_test_description(const NetSelfTestRelay& relay) {
  auto conn_id = parse_conn_id(relay.conn);
  auto key = decode_conn_key(relay.key);
  if (!conn_id || !key || relay.tickets.size() != 2) return std::nullopt;
  TestDescription t;
  t.conn_id = *conn_id;
  t.key = *key;
  // The position in the list decides the side: the first ticket belongs to socket A, the second to
  // socket B. The count was checked above, so both indexes exist.
  for (int side = 0; side < 2; ++side) t.tickets[side].assign(relay.tickets[side].begin(), relay.tickets[side].end());
  return t;
}

// IPv4 is preferred because open_test_socket binds its sockets to an IPv4 address.
std::optional<SocketAddr> pick_address(const std::vector<SocketAddr>& found) {
  for (const auto& a : found)
    if (a.is_v4()) return a;
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<SocketAddr> resolve_relay_addr(std::string_view text) {
  // A literal address never reaches the system resolver, which can block.
  if (auto literal = parse_socket_addr(text)) return literal;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  // At most five digits keep the value at 99999 or below, so the sum cannot overflow; the range
  // check after the loop then refuses a port such as 70000.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535 || host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::vector<SocketAddr> found;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (auto a = from_sockaddr(ai->ai_addr, ai->ai_addrlen)) {
      // No service name was given to the resolver, so its entries carry no port and the parsed one
      // is filled in.
      a->port = static_cast<std::uint16_t>(port);
      found.push_back(*a);
    }
  }
  ::freeaddrinfo(list);
  return pick_address(found);
}

// The IP comparison comes first, since with an equal IP the ports do not matter. After that, local
// port 50000 seen as 50000 means that ports are kept, and seen as 61234 that they are changed.
std::string nat_verdict(const SocketAddr& public_addr, const SocketAddr& local_addr) {
  if (local_addr.same_ip(public_addr)) return "No NAT: this machine's address is public. Direct connections should work.";
  if (local_addr.port == public_addr.port) return "Behind a NAT that keeps ports. Direct connections usually work.";
  return "Behind a NAT that changes ports. Direct connections may not work; the relay will.";
}

// Expects the replies to a full run of kPings pings. With no replies the times stay 0 and the loss
// is 100%.
PingStats ping_stats(const std::vector<double>& x) {
  PingStats s;
  s.sent = kPings;
  s.received = static_cast<std::uint32_t>(x.size());
  const std::size_t n = x.size();
  // 47 replies give 3 * 100 / 50 = 6% loss. The min keeps the unsigned subtraction from wrapping
  // if more than kPings values are passed.
  s.loss_pct = round_tenth(static_cast<double>(kPings - std::min<std::size_t>(n, kPings)) * 100.0 / kPings);
  double sum = 0;
  for (double v : x) sum += v;
  s.avg_ms = n == 0 ? 0 : round_tenth(sum / static_cast<double>(n));
  if (n >= 2) {
    double change = 0;
    // Jitter is the mean step between neighbouring values: 10, 14 and 11 give (4 + 3) / 2 = 3.5.
    // It needs the original order, which is why the sorting below works on a copy.
    for (std::size_t k = 1; k < n; ++k) change += std::fabs(x[k] - x[k - 1]);
    s.jitter_ms = round_tenth(change / static_cast<double>(n - 1));
  }
  if (n > 0) {
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    // Picks the nearest rank without interpolating. For 50 values the 95% point is round(0.95 *
    // 49) = 47, the third largest; a single value serves as minimum, 95% point and maximum alike.
    auto pick = [&](double q) { return sorted[static_cast<std::size_t>(std::round(q * static_cast<double>(n - 1)))]; };
    s.min_ms = pick(0);
    s.p95_ms = pick(0.95);
    s.max_ms = pick(1);
  }
  return s;
}

std::expected<TestSocket, std::error_code> open_test_socket(const TestDescription& test, const SocketAddr& relay,
                                                            std::uint8_t side) {
  // Port 0 lets the system choose a free port, so both sockets can be open at the same time.
  auto engine = create_engine(SocketAddr::v4({0, 0, 0, 0}, 0));
  if (!engine) return std::unexpected(engine.error());
  ConnConfig config;
  config.relay = RelayConfig{relay, test.tickets[side], true};
  config.conn_id = test.conn_id;
  config.key = test.key;
  // Both sockets share connection id and key and differ in side and ticket. The sides must differ,
  // because a frame opens only at the side opposite its sender.
  config.side = side;
  TestSocket out;
  // Ownership becomes shared so that the echo thread can hold the engine as well.
  out.engine = std::shared_ptr<Engine>(std::move(*engine));
  out.handle = out.engine->add_conn(kMailbox, config);
  return out;
}

RelayAnswer wait_for_relay_answer(Engine& a, std::uint32_t handle_a, std::chrono::steady_clock::duration limit) {
  RelayAnswer answer;
  const Instant start = Clock::now();
  auto take = [&] {
    for (const auto& e : a.take_events(kMailbox))
      if (e.kind == EngineEvent::Kind::connected && e.handle == handle_a) answer.a_connected = true;
  };
  // Waiting in steps of 10 ms makes the loop look at the public address again even when no event
  // arrives. B's events are left in its mailbox for wait_until_connected.
  while (!a.public_addr() && Clock::now() - start < limit) {
    a.wait_mailbox(kMailbox, Clock::now() + kPollStep);
    take();
  }
  answer.public_addr = a.public_addr();
  // The engine may have handled a frame and the answer together after the
  // last look at the mailbox: its Connected event counts all the same.
  take();
  return answer;
}

bool wait_until_connected(Engine& a, std::uint32_t handle_a, Engine& b, std::uint32_t handle_b, bool a_connected,
                          std::chrono::steady_clock::duration limit) {
  bool b_connected = false;
  const Instant start = Clock::now();
  while (true) {
    // Success is tested before the limit, so events taken in the last round still count.
    if (a_connected && b_connected) return true;
    if (Clock::now() - start >= limit) return false;
    a.wait_mailbox(kMailbox, Clock::now() + kPollStep);
    for (const auto& e : a.take_events(kMailbox))
      if (e.kind == EngineEvent::Kind::connected && e.handle == handle_a) a_connected = true;
    // Only A's mailbox is waited on; B's is emptied after each wait, so B's event may be noticed
    // up to about one poll step late.
    for (const auto& e : b.take_events(kMailbox))
      if (e.kind == EngineEvent::Kind::connected && e.handle == handle_b) b_connected = true;
  }
}

PingStats measure_round_trips(Engine& engine, std::uint32_t handle) {
  // A slot holds the send time of a ping still awaiting its reply. It stays empty when the engine
  // did not take the datagram and is emptied again by the first reply.
  std::optional<Instant> slots[kPings];
  std::vector<double> round_trips;
  std::vector<std::uint8_t> buffer(kBuffer);
  const Instant start = Clock::now();
  const Instant close = start + kPingWindow;
  Instant next_due = start;
  std::uint32_t sent = 0;
  while (true) {
    Instant now = Clock::now();
    if (now >= close) break;
    if (sent < kPings && now >= next_due) {
      Instant before = Clock::now();
      if (engine.send_to_conn(handle, numbered('P', kPingSize, sent)) == SendResult::taken) slots[sent] = before;
      // Counts attempts, including refused sends. Those can get no reply and so end up in the loss
      // figure.
      ++sent;
      next_due += kPingGap;  // a fixed schedule: a late round does not push the rest back
    }
    // While pings remain, the wait ends by the next due time so that the schedule holds;
    // afterwards it may last until the window closes.
    engine.wait_mailbox(kMailbox, sent < kPings ? next_due : close);
    (void)engine.take_events(kMailbox);
    while (auto got = engine.recv_from_mailbox(kMailbox, buffer)) {
      if (got->length != kPingSize || buffer[0] != 'P') continue;
      std::uint32_t n = get_u32_le(&buffer[1]);
      // The range check must come before the slot is read, because the number comes from the
      // packet. An empty slot means a duplicate or a ping never sent, and neither may add a
      // sample.
      if (n >= kPings || !slots[n]) continue;
      // Samples are kept in order of arrival, so that is the order in which ping_stats computes
      // the jitter.
      round_trips.push_back(ms_between(*slots[n], Clock::now()));
      slots[n].reset();
    }
    // Ends early only when all 50 replies are in; a single lost ping makes the measurement last
    // the full 2 s.
    if (sent == kPings && round_trips.size() == kPings) break;
  }
  return ping_stats(round_trips);
}

void echo_counter_thread(const std::atomic<bool>& stop, std::shared_ptr<Engine> engine,
                         std::atomic<std::uint32_t>& burst_counter) {
  std::vector<std::uint8_t> buffer(kBuffer);
  // The flag is read once a round, and the 20 ms wait bounds how long an idle thread takes to
  // notice it.
  while (!stop.load()) {
    engine->wait_mailbox(kMailbox, Clock::now() + kEchoStep);
    (void)engine->take_events(kMailbox);
    while (auto got = engine->recv_from_mailbox(kMailbox, buffer)) {
      // The length is tested first because after an empty datagram the buffer still holds bytes of
      // an earlier one. Burst packets are not echoed, so the burst measures one direction only,
      // from A to B.
      if (got->length > 0 && buffer[0] == 'B') burst_counter.fetch_add(1);
      else engine->send_to_conn(got->handle, ByteView(buffer.data(), got->length));
    }
  }
}

namespace {

NetCheck full_size_packets(Engine& a, std::uint32_t handle) {
  for (std::uint32_t k = 0; k < kLarge; ++k) {
    std::vector<std::uint8_t> payload(kLargeSize, static_cast<std::uint8_t>(k));
    payload[0] = 'L';
    (void)a.send_to_conn(handle, payload);
  }
  const Instant deadline = Clock::now() + kAfterSend;
  std::vector<std::uint8_t> buffer(kBuffer);
  std::uint32_t back = 0;
  while (Clock::now() < deadline && back < kLarge) {
    a.wait_mailbox(kMailbox, deadline);
    (void)a.take_events(kMailbox);
    // Both size and tag must match, so that late ping echoes still in the mailbox are not counted.
    while (auto got = a.recv_from_mailbox(kMailbox, buffer))
      if (got->length == kLargeSize && buffer[0] == 'L') ++back;
  }
  // One of five is enough: the question is whether this size gets through at all, not how many are
  // lost.
  if (back >= 1) return {true, std::nullopt, fmt::format("{}/{} {}-byte packets made it there and back.", back, kLarge, kLargeSize)};
  return {false, std::nullopt,
          fmt::format("Small packets pass but {}-byte ones do not: something on the path drops large UDP packets.", kLargeSize)};
}

// Sends without pauses, then sleeps instead of waiting on A's mailbox, since nothing comes back to
// A. The count grows only in the echo thread, so that thread must be running. The one-second limit
// starts after the last send.
NetCheck burst(Engine& a, std::uint32_t handle, const std::atomic<std::uint32_t>& counter) {
  for (std::uint32_t i = 0; i < kBurst; ++i) (void)a.send_to_conn(handle, numbered('B', kBurstSize, i));
  const Instant deadline = Clock::now() + kAfterSend;
  while (Clock::now() < deadline && counter.load() < kBurst) std::this_thread::sleep_for(kPollStep);
  // One read serves both the sentence and the verdict; packets may still be arriving, and two
  // reads could disagree.
  std::uint32_t r = counter.load();
  std::string text = fmt::format("{}/{} packets of {} bytes sent at once arrived.", r, kBurst, kBurstSize);
  if (r >= kBurstPass) return {true, std::nullopt, text};
  return {false, std::nullopt, text + " Bursts of game traffic will lose packets."};
}

}  // namespace

NetRelayReport test_relay(const NetSelfTestRelay& relay, const ProgressSink& sink) {
  NetRelayReport report;
  report.id = relay.relay.id;
  report.addr = relay.relay.addr;
  report.bind = not_run();
  report.connect = not_run();
  sink(fmt::format("Looking up {}…", relay.relay.addr));

  const Instant lookup_start = Clock::now();
  auto relay_addr = resolve_relay_addr(relay.relay.addr);
  if (!relay_addr) {
    report.dns = {false, std::nullopt, fmt::format("Could not resolve {}.", relay.relay.addr)};
    return report;
  }
  report.dns = {true, ms_between(lookup_start, Clock::now()), to_string(*relay_addr)};

  // A description that cannot be read is reported under bind, after the lookup has passed, as
  // there is no separate check for it.
  auto test = read_test_description(relay);
  if (!test) {
    report.bind = {false, std::nullopt, "The server sent a test this launcher does not understand."};
    return report;
  }

  auto a = open_test_socket(*test, *relay_addr, 0);
  if (!a) {
    report.bind = {false, std::nullopt, fmt::format("Could not open a UDP socket: {}.", a.error().message())};
    return report;
  }
  auto b = open_test_socket(*test, *relay_addr, 1);
  if (!b) {
    report.bind = {false, std::nullopt, fmt::format("Could not open a UDP socket: {}.", b.error().message())};
    return report;  // socket A shuts down as it goes
  }

  sink(fmt::format("Binding on relay {}…", relay.relay.id));
  const Instant bind_start = Clock::now();
  // Only A's answer is awaited here. Whether B got through to the relay shows in the connect step.
  RelayAnswer answer = wait_for_relay_answer(*a->engine, a->handle, kAnswerLimit);
  if (!answer.public_addr) {
    report.bind = {false, std::nullopt,
                   fmt::format("No answer from the relay over UDP within {} s. A firewall or the network is blocking "
                               "outgoing UDP to port {}, or the relay is down.",
                               std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count(), relay_addr->port)};
    b->engine.reset();
    return report;
  }
  report.bind = {true, ms_between(bind_start, Clock::now()), "The relay answered over UDP."};
  report.public_addr = to_string(*answer.public_addr);

  if (auto local = a->engine->local_addr_towards(*relay_addr)) {
    report.local_addr = to_string(*local);
    report.nat = nat_verdict(*answer.public_addr, *local);
  } else {
    report.nat = kNatUnknown;
  }

  sink("Connecting two test sockets through the relay…");
  const Instant connect_start = Clock::now();
  // Hands over a Connected event that the previous step may already have taken from A's mailbox;
  // without it this wait would run into its limit.
  if (!wait_until_connected(*a->engine, a->handle, *b->engine, b->handle, answer.a_connected, kConnectLimit)) {
    report.connect = {false, std::nullopt, "The relay accepted the test sockets but did not pass packets between them."};
    b->engine.reset();
    return report;
  }
  report.connect = {true, ms_between(connect_start, Clock::now()), "Packets pass through the relay."};

  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> counter{0};
  std::thread echo;
  try {
    // std::thread copies its arguments, so the flag and the counter need reference wrappers to be
    // shared, while copying the engine pointer gives the thread its own share. Flag and counter
    // live in this function, so the thread must be joined before it returns.
    echo = std::thread(echo_counter_thread, std::cref(stop), b->engine, std::ref(counter));
  } catch (const std::system_error&) {
    // Nothing echoes: the measurements below then show every packet lost.
  }

  sink("Measuring round trips…");
  report.ping = measure_round_trips(*a->engine, a->handle);
  sink("Sending full-size packets…");
  report.large = full_size_packets(*a->engine, a->handle);
  sink("Sending a burst…");
  report.burst = burst(*a->engine, a->handle, counter);

  stop.store(true);
  // If the thread could not be started, the object is empty, and joining it would throw.
  if (echo.joinable()) echo.join();
  // B's engine is given up only after the join, when the echo thread no longer uses it.
  b->engine.reset();
  a->engine.reset();
  return report;
}

}  // namespace kel::nettest
