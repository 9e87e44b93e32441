#pragma once
// The transport engine: one UDP socket and one receive thread ("kel-net")
// that drive every connection added to it, with numbered mailboxes in which
// callers on other threads find received data and events.
//
//   auto engine = create_engine(*parse_socket_addr("0.0.0.0:0"));
//   std::uint32_t h = (*engine)->add_conn(1, config);
//   (*engine)->wait_mailbox(1, Clock::now() + 10ms);
//   for (auto& e : (*engine)->take_events(1)) ...
//
// Every operation may be called from any thread. Dropping the Engine closes
// its connections and stops its thread (which ends by itself within 250 ms).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "kel/net/conn.hpp"

namespace kel::net {

struct EngineEvent {
  enum class Kind : std::uint8_t { path_direct, path_none, path_relay, connected, closed };
  std::uint32_t handle = 0;
  Kind kind = Kind::path_none;
  SocketAddr direct;                       // path_direct only
  CloseReason reason = CloseReason::local;  // closed only
  friend bool operator==(const EngineEvent&, const EngineEvent&) = default;
};

enum class SendResult : std::uint8_t { too_long = 0, no_conn = 1, taken = 2 };

inline constexpr std::size_t kMailboxDatagrams = 4096;
inline constexpr std::size_t kMailboxEvents = 1024;

struct Received {
  std::size_t length;  // bytes copied into the caller's buffer
  std::uint32_t handle;
};

class Engine {
 public:
  struct Core;
  explicit Engine(std::shared_ptr<Core> core);
  ~Engine();  // shutdown_engine
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::uint32_t add_conn(std::uint16_t mailbox, const ConnConfig& config);
  SendResult send_to_conn(std::uint32_t handle, ByteView bytes);
  std::optional<Received> recv_from_mailbox(std::uint16_t mailbox, std::span<std::uint8_t> buffer);
  bool wait_mailbox(std::uint16_t mailbox, Instant deadline);
  std::vector<EngineEvent> take_events(std::uint16_t mailbox);
  std::optional<SocketAddr> public_addr() const;
  std::optional<SocketAddr> local_addr_towards(const SocketAddr& target) const;
  void close_conn(std::uint32_t handle);
  // The bound address as the system reported it.
  SocketAddr local_addr() const;

 private:
  std::shared_ptr<Core> core_;
};

// The error is the system's, of the step that failed (socket, bind, reading
// the bound address, starting the thread).
std::expected<std::unique_ptr<Engine>, std::error_code> create_engine(const SocketAddr& bind);

// The local interface address through which this computer reaches target
// (found with a connected UDP socket), or nothing. IPv4 only.
std::optional<SocketAddr> local_ip_towards(const SocketAddr& target);

}  // namespace kel::net
