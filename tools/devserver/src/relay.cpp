/*
 * Runs a UDP relay for connection tests on a thread of its own. issue_test records a connection
 * with one ticket per side; a side registers with its ticket, and handle then passes its datagrams
 * to the other side, delayed or dropped as the switches say. One mutex guards the switches,
 * registrations, delay queue and counters that the thread shares with the public methods.
 * Datagrams are collected under that lock and sent after its release. The thread must be joined
 * before Impl is destroyed, because the destructor closes the socket.
 */
#include "relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kel/net/datagram.hpp"

namespace kel::devserver {
namespace {

using net::ByteView;
using net::Datagram;
using net::SocketAddr;
using Clock = std::chrono::steady_clock;

// How long the tickets of an issued test can be used to register.
constexpr std::int64_t kTestSeconds = 600;

// sodium_base64_encoded_len counts the closing zero byte, so the string is made one longer than
// the text and then cut. 18 bytes give 24 characters, 32 bytes give 43.
std::string urlsafe_base64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Both arrays are indexed by side, 0 or 1. An entry of `sides` stays empty until that side has
// registered.
struct Registration {
  std::string tickets[2];
  std::int64_t expires_at = 0;
  std::optional<SocketAddr> sides[2];
};

// Also carries answers that need no delay; their `due` is the moment they were made.
struct Delayed {
  Clock::time_point due;
  SocketAddr to;
  Datagram bytes;
};

}  // namespace

// Starts from the defaults, not from the relay's present switches. A value of the wrong type
// throws inside and comes back as an error, and so does null: to leave a switch unset, leave out
// its key.
std::expected<RelaySwitches, std::string> parse_relay_switches(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("relay switches must be an object"));
  RelaySwitches s;
  try {
    if (j.contains("silent")) s.silent = j.at("silent").get<bool>();
    if (j.contains("loss")) s.loss = j.at("loss").get<double>();
    if (j.contains("delay_ms")) s.delay_ms = j.at("delay_ms").get<int>();
    if (j.contains("max_size")) s.max_size = j.at("max_size").get<std::size_t>();
    if (j.contains("public_ip")) s.public_ip = j.at("public_ip").get<std::string>();
    if (j.contains("public_port")) s.public_port = j.at("public_port").get<std::uint16_t>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("bad relay switch: ") + e.what());
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(s.loss >= 0 && s.loss <= 1)) return std::unexpected(std::string("loss must be between 0 and 1"));
  if (s.delay_ms < 0 || s.delay_ms > 60000) return std::unexpected(std::string("delay_ms must be 0 to 60000"));
  // Checked here because reported() converts the text again without looking at the result.
  if (s.public_ip) {
    std::uint8_t ip[4];
    if (::inet_pton(AF_INET, s.public_ip->c_str(), ip) != 1)
      return std::unexpected(std::string("public_ip must be an IPv4 address"));
  }
  return s;
}

// Unset switches are written as null, so that all six keys are present.
nlohmann::json relay_switches_json(const RelaySwitches& s) {
  nlohmann::json j = {{"silent", s.silent}, {"loss", s.loss}, {"delay_ms", s.delay_ms}};
  j["max_size"] = s.max_size ? nlohmann::json(*s.max_size) : nlohmann::json(nullptr);
  j["public_ip"] = s.public_ip ? nlohmann::json(*s.public_ip) : nlohmann::json(nullptr);
  j["public_port"] = s.public_port ? nlohmann::json(*s.public_port) : nlohmann::json(nullptr);
  return j;
}

struct UdpRelay::Impl {
  int fd = -1;
  SocketAddr local;
  std::thread thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;  // everything below
  RelaySwitches switches;
  std::map<std::uint64_t, Registration> conns;
  std::vector<Delayed> delayed;
  std::uint64_t forwards_seen = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;

  // By now stop has joined the thread, so nothing still uses the socket. This also closes it when
  // start fails after creating it.
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Needs no lock, as fd does not change once the thread runs. The result is ignored: UDP promises
  // no delivery, so a failed send counts as a lost datagram.
  void send(const SocketAddr& to, ByteView bytes) const {
    sockaddr_storage ss;
    socklen_t len = net::to_sockaddr(to, ss);
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len);
  }

  // The client's address as the switches make the relay report it.
  SocketAddr reported(SocketAddr seen) const {
    if (switches.public_ip) {
      std::array<std::uint8_t, 4> ip{};
      ::inet_pton(AF_INET, switches.public_ip->c_str(), ip.data());
      seen = SocketAddr::v4(ip, seen.port);
    }
    if (switches.public_port) seen.port = *switches.public_port;
    return seen;
  }

  // Under the lock. Answers go into out, to be sent after it is released.
  void handle(const SocketAddr& from, ByteView bytes, std::vector<Delayed>& out) {
    // Comes first, so that a silent relay also registers nobody and counts nothing.
    if (switches.silent) return;
    auto parsed = net::parse_datagram(bytes);
    if (!parsed) return;
    std::int64_t now_s = static_cast<std::int64_t>(std::time(nullptr));
    if (auto* reg = std::get_if<net::ParsedRegister>(&*parsed)) {
      auto it = conns.find(reg->conn_id);
      // Expiry is tested only on registering. Sides that are already registered are served until
      // issue_test next clears out expired entries.
      if (it == conns.end() || it->second.expires_at <= now_s) return;
      const std::string& want = it->second.tickets[reg->side];
      if (std::string(reg->ticket.begin(), reg->ticket.end()) != want) return;
      // Registering again overwrites the address, so a client whose address has changed can go on
      // with the same ticket.
      it->second.sides[reg->side] = from;
      out.push_back({Clock::now(), from, net::write_register_ack(reg->conn_id, reg->side, reported(from))});
    } else if (auto* ka = std::get_if<net::ParsedKeepalive>(&*parsed)) {
      auto it = conns.find(ka->conn_id);
      // An empty optional differs from every address, so this turns away a side that never
      // registered as well as a wrong sender.
      if (it == conns.end() || it->second.sides[ka->side] != from) return;
      out.push_back({Clock::now(), from, net::write_address_notice(ka->conn_id, ka->counter, reported(from))});
    } else if (auto* data = std::get_if<net::ParsedRelayedFromClient>(&*parsed)) {
      auto it = conns.find(data->conn_id);
      if (it == conns.end() || it->second.sides[data->side] != from) return;
      const auto& other = it->second.sides[1 - data->side];
      if (!other) return;
      // An even spread: forward n is dropped when it crosses a multiple of 1/loss.
      std::uint64_t n = forwards_seen++;
      // With a loss of 0.25, n = 0, 1 and 2 pass, and n = 3 is dropped because floor(1.0) >
      // floor(0.75). A loss of 0 drops nothing and a loss of 1 drops everything.
      bool lost = std::floor(static_cast<double>(n + 1) * switches.loss) > std::floor(static_cast<double>(n) * switches.loss);
      if (lost || (switches.max_size && bytes.size() > *switches.max_size)) {
        ++dropped;
        return;
      }
      ++forwarded;
      Datagram forward(bytes.begin(), bytes.end());
      // Only the type byte changes; the rest goes on as it was received.
      forward[1] = net::msg::kRelayedToClient;
      // The delay applies to forwards alone; the acknowledgements and notices above are due at
      // once.
      out.push_back({Clock::now() + std::chrono::milliseconds(switches.delay_ms), *other, std::move(forward)});
    }
  }

  void loop() {
    std::vector<std::uint8_t> buffer(4096);
    while (!stopping.load()) {
      std::vector<Delayed> due;
      // The longest wait in poll, and so about how long an idle relay takes to notice `stopping`.
      // A delayed datagram that is due sooner shortens it.
      int timeout_ms = 50;
      {
        std::lock_guard guard(lock);
        auto now = Clock::now();
        for (auto it = delayed.begin(); it != delayed.end();) {
          if (it->due <= now) {
            due.push_back(std::move(*it));
            it = delayed.erase(it);
          } else {
            // The cast cuts off fractions, so one is added: 0.4 ms becomes 1, not 0. Otherwise
            // poll would return just before the due time and the loop would spin.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count() + 1;
            timeout_ms = std::min<int>(timeout_ms, static_cast<int>(wait));
            ++it;
          }
        }
      }
      for (const auto& d : due) send(d.to, d.bytes);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) continue;
      // Drain what is queued, so that a burst is forwarded as it came.
      while (true) {
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT makes the call fail once the queue is empty, which ends the drain. A result
        // of 0 is an empty datagram, not an end.
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        auto source = net::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_len);
        if (!source) continue;
        std::vector<Delayed> answers;
        {
          std::lock_guard guard(lock);
          handle(*source, ByteView(buffer.data(), static_cast<std::size_t>(n)), answers);
          auto now = Clock::now();
          for (auto& a : answers) {
            if (a.due > now) delayed.push_back(std::move(a));
            else due.push_back(std::move(a));
          }
        }
        for (const auto& d : due) send(d.to, d.bytes);
        due.clear();
      }
    }
  }
};

UdpRelay::UdpRelay() : impl_(std::make_unique<Impl>()) {}

// Joins the thread before impl_ is destroyed; destroying a std::thread that is still joinable
// would end the program.
UdpRelay::~UdpRelay() { stop(); }

std::expected<std::unique_ptr<UdpRelay>, std::string> UdpRelay::start(int port) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium did not start"));
  std::unique_ptr<UdpRelay> relay(new UdpRelay());
  Impl& impl = *relay->impl_;
  impl.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (impl.fd < 0) return std::unexpected(fmt::format("relay socket: {}", std::strerror(errno)));
  // Asks for 4 MiB in each direction so that bursts can wait in the kernel. The system may grant
  // less, and the relay works with that, so the results are ignored.
  int size = 4 << 20;
  (void)::setsockopt(impl.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(impl.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage ss;
  socklen_t len = net::to_sockaddr(SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(port)), ss);
  if (::bind(impl.fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return std::unexpected(fmt::format("cannot bind the relay to 127.0.0.1:{}: {}", port, std::strerror(errno)));
  sockaddr_storage bound;
  socklen_t bound_len = sizeof bound;
  ::getsockname(impl.fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // For port 0 the system picks the port, so the address is read back. This has to come before the
  // thread starts, since `local` is read without the lock.
  impl.local = *net::from_sockaddr(reinterpret_cast<const sockaddr*>(&bound), bound_len);
  // The reference stays valid when the returned unique_ptr moves, because Impl lives on the heap.
  impl.thread = std::thread([&impl] { impl.loop(); });
  return relay;
}

int UdpRelay::port() const { return impl_->local.port; }

std::string UdpRelay::addr() const { return net::to_string(impl_->local); }

IssuedTest UdpRelay::issue_test() {
  std::uint64_t conn_id = 0;
  randombytes_buf(&conn_id, sizeof conn_id);
  std::uint8_t key[32];
  randombytes_buf(key, sizeof key);
  IssuedTest out;
  out.conn = fmt::format("{:x}", conn_id);
  out.key = urlsafe_base64(key, sizeof key);
  sodium_memzero(key, sizeof key);  // the relay needs no key; the answer carries it
  Registration reg;
  // Tickets are handed out in side order, so the first belongs to side 0 and the second to side 1.
  for (auto& ticket : reg.tickets) {
    std::uint8_t raw[18];
    randombytes_buf(raw, sizeof raw);
    ticket = urlsafe_base64(raw, sizeof raw);
    out.tickets.push_back(ticket);
  }
  out.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + kTestSeconds;
  reg.expires_at = out.expires_at;
  std::lock_guard guard(impl_->lock);
  std::int64_t now_s = static_cast<std::int64_t>(std::time(nullptr));
  // The only place where expired connections are removed, so the map is trimmed each time a test
  // is issued.
  std::erase_if(impl_->conns, [now_s](const auto& entry) { return entry.second.expires_at <= now_s; });
  impl_->conns[conn_id] = std::move(reg);
  return out;
}

// Takes effect with the next datagram handled; those already in the delay queue keep their due
// time.
void UdpRelay::set_switches(const RelaySwitches& s) {
  std::lock_guard guard(impl_->lock);
  impl_->switches = s;
}

RelaySwitches UdpRelay::switches() const {
  std::lock_guard guard(impl_->lock);
  return impl_->switches;
}

// Only the addresses are cleared. Connections and tickets stay, so both sides can register again
// until the test expires.
void UdpRelay::forget_registrations() {
  std::vector<std::pair<SocketAddr, Datagram>> notices;
  {
    std::lock_guard guard(impl_->lock);
    for (auto& [id, reg] : impl_->conns)
      for (std::uint8_t side = 0; side < 2; ++side)
        if (reg.sides[side]) {
          notices.emplace_back(*reg.sides[side], net::write_relay_drop(id, side));
          reg.sides[side].reset();
        }
  }
  for (const auto& [to, bytes] : notices) impl_->send(to, bytes);
}

// `registered` counts sides, so two connections with both sides present give 4. `forwarded` grows
// when a datagram is accepted, even if its delay is still running.
nlohmann::json UdpRelay::status() const {
  std::lock_guard guard(impl_->lock);
  std::size_t registered = 0;
  for (const auto& [id, reg] : impl_->conns) registered += (reg.sides[0] ? 1 : 0) + (reg.sides[1] ? 1 : 0);
  return {{"addr", net::to_string(impl_->local)},
          {"switches", relay_switches_json(impl_->switches)},
          {"registered", registered},
          {"forwarded", impl_->forwarded},
          {"dropped", impl_->dropped}};
}

// Can be called repeatedly, as the thread is no longer joinable after the first join. Datagrams
// still waiting out their delay are not sent.
void UdpRelay::stop() {
  impl_->stopping.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kel::devserver
