#pragma once
// The relay protocol's datagrams: builders and the one parser that every
// received datagram goes through. Byte layouts are in libs/net/datagrams.md.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kel/net/socket_addr.hpp"

namespace kel::net {

using Datagram = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kMagic = 0xC3;
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kTagSize = 16;
// The largest application payload of a data frame.
inline constexpr std::size_t kMaxPayload = 1152;

// Message types (byte 1 of the header).
namespace msg {
inline constexpr std::uint8_t kRegister = 1;
inline constexpr std::uint8_t kKeepalive = 2;
inline constexpr std::uint8_t kRelayedFromClient = 3;
inline constexpr std::uint8_t kRegisterAck = 129;
inline constexpr std::uint8_t kAddressNotice = 130;
inline constexpr std::uint8_t kRelayedToClient = 131;
inline constexpr std::uint8_t kRelayDrop = 132;
inline constexpr std::uint8_t kWake = 0xFF;
}  // namespace msg

// Sealed frame types; a direct frame carries its frame type as the message type.
enum class FrameType : std::uint8_t { data = 16, ping = 17, pong = 18, close = 19 };

// --- builders: each reserves the datagram's final length up front
Datagram write_header(std::uint8_t type, std::uint64_t conn_id, std::size_t room);
Datagram write_register(std::uint64_t conn_id, std::uint8_t side, ByteView ticket);
Datagram write_keepalive(std::uint64_t conn_id, std::uint8_t side, std::uint64_t counter);
// 18 bytes (direct; side unused) or 20 bytes (relayed data, type 3), with room
// for the payload and the tag.
Datagram write_frame_header(std::uint64_t conn_id, bool relayed, std::uint8_t side, FrameType type,
                            std::uint64_t seq, std::size_t payload_len);
Datagram wake_datagram();
// The relay's side of the protocol.
void write_addr_record(const SocketAddr& addr, Datagram& out);
Datagram write_register_ack(std::uint64_t conn_id, std::uint8_t side, const SocketAddr& seen);
Datagram write_address_notice(std::uint64_t conn_id, std::uint64_t value, const SocketAddr& seen);
Datagram write_relay_drop(std::uint64_t conn_id, std::uint8_t side);

// --- parsing. Spans refer to the bytes that were parsed.
struct ParsedRegister {
  std::uint64_t conn_id;
  std::uint8_t side;
  ByteView ticket;
};
struct ParsedRegisterAck {
  std::uint64_t conn_id;
  std::uint8_t side;
  SocketAddr address;
};
struct ParsedKeepalive {
  std::uint64_t conn_id;
  std::uint8_t side;
  std::uint64_t counter;
};
struct ParsedAddressNotice {
  std::uint64_t conn_id;
  std::uint64_t value;
  SocketAddr address;
};
struct ParsedRelayDrop {
  std::uint64_t conn_id;
  std::uint8_t side;
};
struct ParsedRelayedFromClient {
  std::uint64_t conn_id;
  std::uint8_t side;
  FrameType frame_type;
  std::uint64_t seq;
  ByteView body;  // ciphertext then tag
};
struct ParsedRelayedToClient {
  std::uint64_t conn_id;
  std::uint8_t side;  // the side of the end that sent the frame
  FrameType frame_type;
  std::uint64_t seq;
  ByteView body;
};
struct ParsedDirect {
  std::uint64_t conn_id;
  FrameType frame_type;
  std::uint64_t seq;
  ByteView body;
};
struct ParsedWake {};

using ParsedDatagram = std::variant<ParsedRegister, ParsedRegisterAck, ParsedKeepalive, ParsedAddressNotice,
                                    ParsedRelayDrop, ParsedRelayedFromClient, ParsedRelayedToClient, ParsedDirect,
                                    ParsedWake>;

// Nothing when the bytes are not a datagram of the protocol.
std::optional<ParsedDatagram> parse_datagram(ByteView bytes);

// An address record (family, address, port): the address and the bytes it
// took (7 or 19), or nothing.
std::optional<std::pair<SocketAddr, std::size_t>> read_addr_record(ByteView bytes);

// Big-endian helpers shared by the layers.
void put_u64(Datagram& out, std::uint64_t v);
std::uint64_t get_u64(const std::uint8_t* p);

}  // namespace kel::net
