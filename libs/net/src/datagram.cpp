/*
 * Turns protocol messages into bytes and back, with integers big-endian throughout. Apart from the
 * two-byte wake message, a datagram starts with a magic byte, a type byte and an eight-byte
 * connection id, so the fields of each type begin at offset 10. The writers append their fields in
 * the order in which the parser reads them at fixed offsets, so a layout change has to be made on
 * both sides. Frame writing stops after the sequence number and only reserves room for the payload
 * and its tag.
 */
#include "kel/net/datagram.hpp"

namespace kel::net {

// Most significant byte first: 0x0102 goes out as six zero bytes, then 01 and 02.
void put_u64(Datagram& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads eight bytes with no length of its own to check, so callers must have tested the size
// first.
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

namespace {

void put_u16(Datagram& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Family byte, address and two-byte port: 1 + 4 + 2 = 7 or 1 + 16 + 2 = 19. Keep in step with
// write_addr_record.
std::size_t addr_record_size(const SocketAddr& a) { return a.is_v4() ? 7 : 19; }

bool is_frame_type(std::uint8_t t) { return t >= 16 && t <= 19; }

}  // namespace

Datagram write_header(std::uint8_t type, std::uint64_t conn_id, std::size_t room) {
  Datagram d;
  // room is what the caller will append. It saves reallocations but sets no limit.
  d.reserve(kHeaderSize + room);
  d.push_back(kMagic);
  d.push_back(type);
  put_u64(d, conn_id);
  return d;
}

Datagram write_register(std::uint64_t conn_id, std::uint8_t side, ByteView ticket) {
  Datagram d = write_header(msg::kRegister, conn_id, 1 + ticket.size());
  d.push_back(side);
  d.insert(d.end(), ticket.begin(), ticket.end());
  return d;
}

Datagram write_keepalive(std::uint64_t conn_id, std::uint8_t side, std::uint64_t counter) {
  Datagram d = write_header(msg::kKeepalive, conn_id, 9);
  d.push_back(side);
  put_u64(d, counter);
  return d;
}

// A direct frame uses its frame type as the datagram type, while a relayed one has a type of its
// own and carries side and frame type as extra fields. A relayed frame with 100 payload bytes
// reserves 2 + 8 + 100 + 16 = 126 bytes beyond the header.
Datagram write_frame_header(std::uint64_t conn_id, bool relayed, std::uint8_t side, FrameType type,
                            std::uint64_t seq, std::size_t payload_len) {
  std::size_t fields = (relayed ? 2 : 0) + 8;
  Datagram d = write_header(relayed ? msg::kRelayedFromClient : static_cast<std::uint8_t>(type), conn_id,
                            fields + payload_len + kTagSize);
  if (relayed) {
    d.push_back(side);
    d.push_back(static_cast<std::uint8_t>(type));
  }
  put_u64(d, seq);
  return d;
}

Datagram wake_datagram() { return Datagram{kMagic, msg::kWake}; }

void write_addr_record(const SocketAddr& addr, Datagram& out) {
  out.push_back(addr.is_v4() ? 4 : 6);
  std::size_t n = addr.is_v4() ? 4 : 16;
  out.insert(out.end(), addr.ip.begin(), addr.ip.begin() + static_cast<std::ptrdiff_t>(n));
  put_u16(out, addr.port);
}

Datagram write_register_ack(std::uint64_t conn_id, std::uint8_t side, const SocketAddr& seen) {
  Datagram d = write_header(msg::kRegisterAck, conn_id, 1 + addr_record_size(seen));
  d.push_back(side);
  write_addr_record(seen, d);
  return d;
}

Datagram write_address_notice(std::uint64_t conn_id, std::uint64_t value, const SocketAddr& seen) {
  Datagram d = write_header(msg::kAddressNotice, conn_id, 8 + addr_record_size(seen));
  put_u64(d, value);
  write_addr_record(seen, d);
  return d;
}

Datagram write_relay_drop(std::uint64_t conn_id, std::uint8_t side) {
  Datagram d = write_header(msg::kRelayDrop, conn_id, 1);
  d.push_back(side);
  return d;
}

// The second value is the record's length, 7 or 19. Extra bytes behind the record are ignored; a
// short record or another family byte gives nullopt.
std::optional<std::pair<SocketAddr, std::size_t>> read_addr_record(ByteView b) {
  if (b.empty()) return std::nullopt;
  if (b[0] == 4 && b.size() >= 7) {
    std::array<std::uint8_t, 4> ip{b[1], b[2], b[3], b[4]};
    return std::pair{SocketAddr::v4(ip, get_u16(&b[5])), std::size_t{7}};
  }
  if (b[0] == 6 && b.size() >= 19) {
    std::array<std::uint8_t, 16> ip;
    for (std::size_t i = 0; i < 16; ++i) ip[i] = b[1 + i];
    return std::pair{SocketAddr::v6(ip, get_u16(&b[17])), std::size_t{19}};
  }
  return std::nullopt;
}

std::optional<ParsedDatagram> parse_datagram(ByteView b) {
  if (b.empty()) return std::nullopt;
  // The wake message is shorter than a header, so it has to be recognised before the header size
  // check.
  if (b.size() == 2) {
    if (b[0] == kMagic && b[1] == msg::kWake) return ParsedWake{};
    return std::nullopt;
  }
  if (b[0] != kMagic || b.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t type = b[1];
  const std::uint64_t conn_id = get_u64(&b[2]);
  const std::size_t n = b.size();
  switch (type) {
    case msg::kRegister:
      // The side must be 0 or 1. Eleven bytes are enough, so an empty ticket still parses.
      if (n >= 11 && b[10] < 2) return ParsedRegister{conn_id, b[10], b.subspan(11)};
      return std::nullopt;
    case msg::kKeepalive:
      if (n >= 19 && b[10] < 2) return ParsedKeepalive{conn_id, b[10], get_u64(&b[11])};
      return std::nullopt;
    case msg::kRelayedFromClient:
    case msg::kRelayedToClient: {
      // Header 10, side 1, frame type 1 and sequence 8 put the body at offset 20; with the 16-byte
      // tag the shortest frame is 36 bytes, an empty payload.
      if (n < 36 || b[10] >= 2 || !is_frame_type(b[11])) return std::nullopt;
      auto ft = static_cast<FrameType>(b[11]);
      std::uint64_t seq = get_u64(&b[12]);
      if (type == msg::kRelayedFromClient) return ParsedRelayedFromClient{conn_id, b[10], ft, seq, b.subspan(20)};
      return ParsedRelayedToClient{conn_id, b[10], ft, seq, b.subspan(20)};
    }
    case msg::kRegisterAck: {
      if (n < 12 || b[10] >= 2) return std::nullopt;
      // The record starts at 11, so the two families need 11 + 7 = 18 and 11 + 19 = 30 bytes.
      if ((b[11] == 4 && n < 18) || (b[11] == 6 && n < 30)) return std::nullopt;
      auto record = read_addr_record(b.subspan(11));
      if (!record) return std::nullopt;
      return ParsedRegisterAck{conn_id, b[10], record->first};
    }
    case msg::kAddressNotice: {
      if (n < 18) return std::nullopt;
      // With n exactly 18 the view is empty, and read_addr_record refuses it.
      auto record = read_addr_record(b.subspan(18));
      if (!record) return std::nullopt;
      return ParsedAddressNotice{conn_id, get_u64(&b[10]), record->first};
    }
    case msg::kRelayDrop:
      if (n >= 11 && b[10] < 2) return ParsedRelayDrop{conn_id, b[10]};
      return std::nullopt;
    default:
      // Direct frames have no side or inner type, so the body starts at 18 and the minimum is 18 +
      // 16 = 34.
      if (is_frame_type(type) && n >= 34) return ParsedDirect{conn_id, static_cast<FrameType>(type), get_u64(&b[10]), b.subspan(18)};
      return std::nullopt;
  }
}

}  // namespace kel::net
