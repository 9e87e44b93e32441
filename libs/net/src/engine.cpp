/*
 * Runs many connections over one UDP socket, with a detached thread that does the receiving and
 * the timing. Each turn of the loop ticks the connections, sends what they produced, then waits
 * for one datagram and hands it to the connection named in its header. Payloads and events land in
 * per-mailbox queues, which callers drain from their own threads. One mutex guards connections,
 * handles and mailboxes, and datagrams are sent after it is released. Because the loop blocks in
 * recvfrom and not on the condition variable, it is roused early by a wake datagram sent to its
 * own socket.
 */
#include "kel/net/engine.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kel::net {
namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr std::size_t kReceiveBuffer = 2048;
// Upper bound on one receive wait, so the loop still comes round to check stop if a wake datagram
// is lost.
constexpr Duration kMaxTurn = std::chrono::milliseconds(250);
// Keeps the receive timeout above zero, which SO_RCVTIMEO would take as no timeout at all.
constexpr Duration kMinTurn = std::chrono::milliseconds(1);

std::error_code last_error() { return {errno, std::system_category()}; }

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice; a negative fd is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void send_one(int fd, const SocketAddr& to, ByteView bytes) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, ss);
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
}

// Where the engine sends its own wake datagram: 0.0.0.0 becomes 127.0.0.1.
SocketAddr wake_target(SocketAddr local) {
  if (local.is_v4() && local.is_unspecified()) local = SocketAddr::v4({127, 0, 0, 1}, local.port);
  return local;
}

// Connections added with the same mailbox number share these queues, so each item carries the
// handle it came from.
struct Mailbox {
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> data;
  std::deque<EngineEvent> events;
};

struct ConnEntry {
  std::unique_ptr<Conn> conn;
  std::uint32_t handle;
  std::uint16_t mailbox;
};

}  // namespace

// Shared by Engine and the loop thread through shared_ptr, so the socket stays open until both
// have let go of it.
struct Engine::Core {
  explicit Core(int fd) : socket(fd) {}

  Socket socket;
  // Written once in create_engine before the thread starts and only read afterwards, which is why
  // it is used without the lock.
  SocketAddr local;

  // Guards the members from public_addr to handle_counter and is the mutex that wakeup waits with.
  // It is mutable so that const getters can take it.
  mutable std::mutex lock;
  std::optional<SocketAddr> public_addr;
  // Keyed by connection id, while handles leads from a handle to that id. Both maps change
  // together under the lock, so a handle that is found has its entry here.
  std::map<std::uint64_t, ConnEntry> conns;
  std::map<std::uint32_t, std::uint64_t> handles;
  std::map<std::uint16_t, Mailbox> mailboxes;
  std::uint32_t handle_counter = 0;
  std::condition_variable wakeup;
  std::atomic<bool> stop{false};

  // What one delivery did, so that the caller knows whether to wake waiters.
  struct Delivered {
    bool wake = false;
  };

  // Moves a connection's events to its mailbox; under the lock.
  void deliver_conn_events(ConnEntry& entry, Delivered& out) {
    for (auto& event : entry.conn->take_events()) {
      EngineEvent e;
      e.handle = entry.handle;
      // The public address belongs to the whole engine, so it is stored in the core and not queued
      // as a mailbox event.
      if (const auto* pub = std::get_if<conn_event::PublicAddr>(&event)) {
        public_addr = pub->addr;
        out.wake = true;
        continue;
      }
      if (std::holds_alternative<conn_event::Connected>(event)) {
        e.kind = EngineEvent::Kind::connected;
      } else if (const auto* changed = std::get_if<conn_event::PathChanged>(&event)) {
        switch (changed->path.kind) {
          case ConnPath::Kind::none: e.kind = EngineEvent::Kind::path_none; break;
          case ConnPath::Kind::relay: e.kind = EngineEvent::Kind::path_relay; break;
          case ConnPath::Kind::direct:
            e.kind = EngineEvent::Kind::path_direct;
            e.direct = changed->path.direct;
            break;
        }
      } else if (const auto* closed = std::get_if<conn_event::Closed>(&event)) {
        e.kind = EngineEvent::Kind::closed;
        e.reason = closed->reason;
        out.wake = true;
      }
      auto box = mailboxes.find(entry.mailbox);
      if (box == mailboxes.end()) continue;
      // A full queue gives up its oldest event, so an unread mailbox stays bounded and keeps the
      // latest news.
      if (box->second.events.size() >= kMailboxEvents) box->second.events.pop_front();
      box->second.events.push_back(e);
      out.wake = true;
    }
  }

  void remove(std::map<std::uint64_t, ConnEntry>::iterator it) {
    // The handle goes first, because it is read from the entry that the next line destroys.
    handles.erase(it->second.handle);
    conns.erase(it);  // the connection's key is wiped as it goes
  }

  void flush(std::vector<Outgoing>& list) {
    for (const auto& o : list) send_one(socket.fd(), o.to, o.datagram);
    list.clear();
  }

  void send_wake() { send_one(socket.fd(), wake_target(local), wake_datagram()); }

  static void loop(std::shared_ptr<Core> self);
};

// Takes the shared_ptr by value, which keeps the core alive after Engine is gone. Outgoing
// datagrams are gathered in pending under the lock and flushed once it is released, so callers do
// not wait for the loop's system calls.
void Engine::Core::loop(std::shared_ptr<Core> self) {
  pthread_setname_np(pthread_self(), "kel-net");
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  std::vector<Outgoing> pending;
  while (!self->stop.load()) {
    Instant now = Clock::now();
    Instant deadline = now + kMaxTurn;
    Delivered delivered;
    {
      std::lock_guard guard(self->lock);
      for (auto it = self->conns.begin(); it != self->conns.end();) {
        // The earliest deadline among the connections decides how long this turn may wait for a
        // datagram.
        deadline = std::min(deadline, it->second.conn->tick(now));
        for (auto& o : it->second.conn->take_outgoing()) pending.push_back(std::move(o));
        self->deliver_conn_events(it->second, delivered);
        if (it->second.conn->closed()) {
          // Step past the entry before removing it, since erasing a map element invalidates only
          // iterators to that element.
          auto gone = it++;
          self->remove(gone);
        } else {
          ++it;
        }
      }
    }
    self->flush(pending);
    if (delivered.wake) self->wakeup.notify_all();

    // Measured again because ticking and sending took time. A deadline 5 ms in the past gives -5
    // ms, which is raised to 1 ms and becomes {0, 1000}.
    Duration timeout = std::clamp<Duration>(deadline - Clock::now(), kMinTurn, kMaxTurn);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    (void)::setsockopt(self->socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    sockaddr_storage from;
    socklen_t from_len = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length even when it exceeds the buffer. A
    // 3000-byte datagram returns 3000, more than 2048, and is dropped whole instead of being
    // parsed cut short. A timeout gives -1 and simply starts the next turn.
    ssize_t n = ::recvfrom(self->socket.fd(), buffer.data(), buffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
    auto source = from_sockaddr(reinterpret_cast<const sockaddr*>(&from), from_len);
    if (!source) continue;
    ByteView bytes(buffer.data(), static_cast<std::size_t>(n));
    auto message = parse_datagram(bytes);
    // A wake datagram parses but has no connection id, so it ends here; its work was to end the
    // wait and bring on the next round of ticks.
    if (!message || bytes.size() < kHeaderSize) continue;
    std::uint64_t conn_id = get_u64(&bytes[2]);

    // The receive may have blocked for a while, so the earlier time is stale.
    Instant now2 = Clock::now();
    Delivered after;
    {
      std::lock_guard guard(self->lock);
      auto it = self->conns.find(conn_id);
      if (it == self->conns.end()) continue;
      ConnEntry& entry = it->second;
      auto data = entry.conn->handle_datagram(now2, *source, *message);
      for (auto& o : entry.conn->take_outgoing()) pending.push_back(std::move(o));
      self->deliver_conn_events(entry, after);
      if (data) {
        auto box = self->mailboxes.find(entry.mailbox);
        if (box != self->mailboxes.end()) {
          // As with events, the oldest datagram makes room for the newest.
          if (box->second.data.size() >= kMailboxDatagrams) box->second.data.pop_front();
          box->second.data.emplace_back(entry.handle, std::move(*data));
          after.wake = true;
        }
      }
      // Comes last, since removal destroys the connection and its outgoing datagrams and events
      // must be collected before that.
      if (entry.conn->closed()) self->remove(it);
    }
    self->flush(pending);
    if (after.wake) self->wakeup.notify_all();
  }
}

std::expected<std::unique_ptr<Engine>, std::error_code> create_engine(const SocketAddr& bind) {
  int fd = ::socket(bind.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  // From here the core owns fd, so the early returns below close it. The error is built from errno
  // before that close runs.
  auto core = std::make_shared<Engine::Core>(fd);
  int size = kSocketBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(bind, ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  sockaddr_storage bound;
  socklen_t bound_len = sizeof bound;
  // Asks the system for the bound address, because binding to port 0 lets it choose the port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return std::unexpected(last_error());
  auto local = from_sockaddr(reinterpret_cast<const sockaddr*>(&bound), bound_len);
  if (!local) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  core->local = *local;
  try {
    std::thread(&Engine::Core::loop, core).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return std::make_unique<Engine>(std::move(core));
}

Engine::Engine(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Closes the connections first so that their last datagrams go out. stop is set before the wake is
// sent, so the roused loop sees it. The thread is not joined and may still run briefly after this
// returns.
Engine::~Engine() {
  std::vector<std::uint32_t> handles;
  {
    std::lock_guard guard(core_->lock);
    // Copied out because close_conn takes the same lock and erases from this map.
    for (const auto& [handle, id] : core_->handles) handles.push_back(handle);
  }
  for (auto h : handles) close_conn(h);
  core_->stop.store(true);
  core_->send_wake();
}

// An id that is already present returns its existing handle, and the new config and mailbox number
// are not applied to it. The first handle given out is 1.
std::uint32_t Engine::add_conn(std::uint16_t mailbox, const ConnConfig& config) {
  std::uint32_t handle = 0;
  {
    std::lock_guard guard(core_->lock);
    core_->mailboxes.try_emplace(mailbox);
    if (auto it = core_->conns.find(config.conn_id); it != core_->conns.end()) return it->second.handle;
    handle = ++core_->handle_counter;
    core_->conns.emplace(config.conn_id, ConnEntry{std::make_unique<Conn>(Clock::now(), config), handle, mailbox});
    core_->handles.emplace(handle, config.conn_id);
  }
  // The loop may be waiting on a deadline worked out without this connection, so make it tick now.
  core_->send_wake();
  return handle;
}

// taken means that the connection was given the bytes, not that they arrived: it may yield no
// datagram, and send errors are ignored.
SendResult Engine::send_to_conn(std::uint32_t handle, ByteView bytes) {
  if (bytes.size() > kMaxPayload) return SendResult::too_long;
  std::optional<Outgoing> out;
  {
    std::lock_guard guard(core_->lock);
    auto h = core_->handles.find(handle);
    if (h == core_->handles.end()) return SendResult::no_conn;
    out = core_->conns.at(h->second).conn->send_data(Clock::now(), bytes);
  }
  if (out) send_one(core_->socket.fd(), out->to, out->datagram);
  return SendResult::taken;
}

// Removes one datagram and copies what fits. The rest is lost: 100 bytes read into a 60-byte
// buffer return a length of 60.
std::optional<Received> Engine::recv_from_mailbox(std::uint16_t mailbox, std::span<std::uint8_t> buffer) {
  std::pair<std::uint32_t, std::vector<std::uint8_t>> item;
  {
    std::lock_guard guard(core_->lock);
    auto box = core_->mailboxes.find(mailbox);
    if (box == core_->mailboxes.end() || box->second.data.empty()) return std::nullopt;
    item = std::move(box->second.data.front());
    box->second.data.pop_front();
  }
  std::size_t n = std::min(buffer.size(), item.second.size());
  std::memcpy(buffer.data(), item.second.data(), n);
  return Received{n, item.first};
}

// Returns true without removing anything, so another thread may still take the item first. Being
// ready is tested before the deadline, so a past deadline works as a poll. The loop also absorbs
// spurious wakeups and those meant for other mailboxes; an unknown mailbox waits until the
// deadline.
bool Engine::wait_mailbox(std::uint16_t mailbox, Instant deadline) {
  std::unique_lock guard(core_->lock);
  while (true) {
    auto box = core_->mailboxes.find(mailbox);
    if (box != core_->mailboxes.end() && (!box->second.data.empty() || !box->second.events.empty())) return true;
    if (Clock::now() >= deadline) return false;
    core_->wakeup.wait_until(guard, deadline);
  }
}

std::vector<EngineEvent> Engine::take_events(std::uint16_t mailbox) {
  std::lock_guard guard(core_->lock);
  auto box = core_->mailboxes.find(mailbox);
  if (box == core_->mailboxes.end()) return {};
  std::vector<EngineEvent> out(box->second.events.begin(), box->second.events.end());
  box->second.events.clear();
  return out;
}

std::optional<SocketAddr> Engine::public_addr() const {
  std::lock_guard guard(core_->lock);
  return core_->public_addr;
}

// Finds the local IPv4 address that the system would use to reach target. IPv6 targets, missing
// routes and an unspecified result give nullopt.
std::optional<SocketAddr> local_ip_towards(const SocketAddr& target) {
  if (!target.is_v4()) return std::nullopt;
  Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.fd() < 0) return std::nullopt;
  sockaddr_storage any;
  socklen_t any_len = to_sockaddr(SocketAddr::v4({0, 0, 0, 0}, 0), any);
  if (::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&any), any_len) != 0) return std::nullopt;
  sockaddr_storage to;
  socklen_t to_len = to_sockaddr(target, to);
  // A UDP connect only picks the route; nothing is sent.
  if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&to), to_len) != 0) return std::nullopt;
  sockaddr_storage local;
  socklen_t local_len = sizeof local;
  if (::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  auto addr = from_sockaddr(reinterpret_cast<const sockaddr*>(&local), local_len);
  if (!addr || addr->is_unspecified()) return std::nullopt;
  return addr;
}

// The probe socket had a port of its own, so it is replaced by the engine's.
std::optional<SocketAddr> Engine::local_addr_towards(const SocketAddr& target) const {
  auto addr = local_ip_towards(target);
  if (!addr) return std::nullopt;
  SocketAddr out = *addr;
  out.port = core_->local.port;
  out.flowinfo = 0;
  out.scope_id = 0;
  return out;
}

// An unknown or already closed handle does nothing, so repeated calls are harmless. The closing
// event is queued in the mailbox, which outlives the connection, and can still be read afterwards.
void Engine::close_conn(std::uint32_t handle) {
  std::vector<Outgoing> pending;
  {
    std::lock_guard guard(core_->lock);
    auto h = core_->handles.find(handle);
    if (h == core_->handles.end()) return;
    auto it = core_->conns.find(h->second);
    it->second.conn->close(Clock::now());
    // Take the final datagrams before remove destroys the connection that holds them.
    pending = it->second.conn->take_outgoing();
    Core::Delivered ignored;
    core_->deliver_conn_events(it->second, ignored);
    core_->remove(it);
  }
  core_->flush(pending);
  core_->wakeup.notify_all();
}

SocketAddr Engine::local_addr() const { return core_->local; }

}  // namespace kel::net
