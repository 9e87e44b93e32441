/*
 * Pins down the datagram layouts from both directions: hand-laid bytes go through the parsers, and
 * the builders' output is compared with hand-laid bytes. kind_of folds a parse result into one
 * enum, so a single table can list what is accepted and what is refused, often in pairs one byte
 * apart. Further tests check where fields are read from, the address record that acks and notices
 * carry, and the text form of socket addresses.
 */
#include "kel/net/datagram.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"

namespace kel::net {
namespace {

using testing::hex;
using testing::zeros;
using testing::operator+;

enum class Kind { invalid, reg, ack, keepalive, notice, drop, from_client, to_client, direct, wake };

Kind kind_of(const std::optional<ParsedDatagram>& p) {
  if (!p) return Kind::invalid;
  // Looked up by the variant's index, so the order must match the alternatives of ParsedDatagram:
  // a register at index 0 gives Kind::reg. An alternative added there needs an entry at the same
  // place here.
  static constexpr Kind kinds[] = {Kind::reg,         Kind::ack,       Kind::keepalive, Kind::notice, Kind::drop,
                                   Kind::from_client, Kind::to_client, Kind::direct,    Kind::wake};
  return kinds[p->index()];
}

// The 10 bytes that open each layout except the wake: the magic c3, a type given as two hex digits
// and an 8-byte connection id.
const auto kHead = [](const char* type) { return hex(std::string("c3") + type + "0102030405060708"); };

struct ParseCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  Kind want;
};

TEST(ParseDatagram, AcceptsExactlyTheListedLayouts) {
  // Minimum lengths add up from the 10-byte head: keepalive 10 + 1 + 8 = 19, relayed 10 + 1 + 1 +
  // 8 + 16 = 36, direct 10 + 8 + 16 = 34, ack 10 + 1 + 7 = 18 for IPv4 and 10 + 1 + 19 = 30 for
  // IPv6. Cases with a bad family, side or type are long enough that length cannot be what refuses
  // them.
  const ParseCase cases[] = {
      {"empty", {}, Kind::invalid},
      {"wake", hex("c3ff"), Kind::wake},
      {"two other bytes", hex("c3fe"), Kind::invalid},
      {"wake with a third byte", hex("c3ff00"), Kind::invalid},
      {"wrong magic", hex("c4 01 0102030405060708 00"), Kind::invalid},
      {"header of type 255", kHead("ff"), Kind::invalid},
      {"header only, register", kHead("01"), Kind::invalid},
      {"register, empty ticket", kHead("01") + hex("01"), Kind::reg},
      {"register, side 2", kHead("01") + hex("02 aa"), Kind::invalid},
      {"keepalive 18 bytes", kHead("02") + hex("00") + zeros(7), Kind::invalid},
      {"keepalive 19 bytes", kHead("02") + hex("00") + zeros(8), Kind::keepalive},
      {"relayed 35 bytes", kHead("03") + hex("00 10") + zeros(8) + zeros(15), Kind::invalid},
      {"relayed 36 bytes", kHead("03") + hex("00 10") + zeros(8) + zeros(16), Kind::from_client},
      {"relayed, frame type 20", kHead("03") + hex("00 14") + zeros(24), Kind::invalid},
      {"relayed, frame type 15", kHead("83") + hex("00 0f") + zeros(24), Kind::invalid},
      {"relayed to client, side 1", kHead("83") + hex("01 13") + zeros(24), Kind::to_client},
      {"relayed to client, side 2", kHead("83") + hex("02 13") + zeros(24), Kind::invalid},
      {"ack v4, 17 bytes", kHead("81") + hex("00 04 7f000001 00"), Kind::invalid},
      {"ack v4, 18 bytes", kHead("81") + hex("00 04 7f000001 1f90"), Kind::ack},
      {"ack v4, trailing bytes", kHead("81") + hex("00 04 7f000001 1f90 ffff"), Kind::ack},
      {"ack family 5", kHead("81") + hex("00 05 7f000001 1f90") + zeros(12), Kind::invalid},
      {"ack v6, 29 bytes", kHead("81") + hex("01 06") + zeros(17), Kind::invalid},
      {"ack v6, 30 bytes", kHead("81") + hex("01 06") + zeros(18), Kind::ack},
      {"ack, side 2", kHead("81") + hex("02 04 7f000001 1f90"), Kind::invalid},
      {"notice v4", kHead("82") + zeros(8) + hex("04 c0a80102 9c40"), Kind::notice},
      {"notice v4 cut", kHead("82") + zeros(8) + hex("04 c0a80102 9c"), Kind::invalid},
      {"notice v6 with 10 record bytes", kHead("82") + zeros(8) + hex("06") + zeros(9), Kind::invalid},
      {"notice v6", kHead("82") + zeros(8) + hex("06") + zeros(18), Kind::notice},
      {"notice family 0", kHead("82") + zeros(8) + hex("00") + zeros(18), Kind::invalid},
      {"drop", kHead("84") + hex("01"), Kind::drop},
      {"drop, side 2", kHead("84") + hex("02"), Kind::invalid},
      {"direct 33 bytes", kHead("10") + zeros(8) + zeros(15), Kind::invalid},
      {"direct data, empty payload (34)", kHead("10") + zeros(8) + zeros(16), Kind::direct},
      {"direct close", kHead("13") + zeros(8) + zeros(16), Kind::direct},
      {"type 0", kHead("00") + zeros(40), Kind::invalid},
      {"type 4", kHead("04") + zeros(40), Kind::invalid},
      {"type 20", kHead("14") + zeros(40), Kind::invalid},
      {"type 128", kHead("80") + zeros(40), Kind::invalid},
      {"type 133", kHead("85") + zeros(40), Kind::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(parse_datagram(c.bytes)), c.want) << c.name;
}

TEST(ParseDatagram, ReadsTheFieldsWhereTheLayoutPutsThem) {
  auto ack = hex("c3 81 0102030405060708 01 04 c0a80102 9c40");
  auto parsed = parse_datagram(ack);
  ASSERT_TRUE(parsed);
  const auto& a = std::get<ParsedRegisterAck>(*parsed);
  EXPECT_EQ(a.conn_id, 0x0102030405060708u);
  EXPECT_EQ(a.side, 1);
  EXPECT_EQ(to_string(a.address), "192.168.1.2:40000");

  auto relayed = hex("c3 03 00000000000000ff 01 11 0000000000000102") + zeros(16);
  parsed = parse_datagram(relayed);
  const auto& r = std::get<ParsedRelayedFromClient>(*parsed);
  EXPECT_EQ(r.side, 1);
  EXPECT_EQ(r.frame_type, FrameType::ping);
  EXPECT_EQ(r.seq, 0x102u);
  // The body starts at 10 + 1 + 1 + 8 = 20 and points into relayed itself, not at a copy, so the
  // input must outlive the parsed value.
  EXPECT_EQ(r.body.data(), relayed.data() + 20);
  EXPECT_EQ(r.body.size(), 16u);

  auto notice = hex("c3 82 0000000000000001 00000000deadbeef 06 20010db8000000000000000000000001 0050");
  parsed = parse_datagram(notice);
  const auto& n = std::get<ParsedAddressNotice>(*parsed);
  EXPECT_EQ(n.value, 0xdeadbeefu);
  EXPECT_EQ(to_string(n.address), "[2001:db8::1]:80");
  // The record holds just 16 address bytes and a port, so these two stay 0.
  EXPECT_EQ(n.address.flowinfo, 0u);
  EXPECT_EQ(n.address.scope_id, 0u);

  auto reg = hex("c3 01 0000000000000009 00 746963");
  // Whatever follows the 11 bytes of head and side is the ticket, here 3 bytes.
  auto g = std::get<ParsedRegister>(*parse_datagram(reg));
  EXPECT_EQ(std::string(g.ticket.begin(), g.ticket.end()), "tic");
}

TEST(Builders, LayOutTheBytesOfTheTable) {
  std::vector<std::uint8_t> ticket{'t', 'k'};
  EXPECT_EQ(write_register(7, 1, ticket), hex("c3 01 0000000000000007 01 746b"));
  EXPECT_EQ(write_keepalive(7, 0, 3), hex("c3 02 0000000000000007 00 0000000000000003"));
  // A direct header has no side byte, so the side passed is dropped; it takes 10 + 8 = 18 bytes
  // against 20 when relayed.
  EXPECT_EQ(write_frame_header(7, false, 1, FrameType::pong, 9, 8), hex("c3 12 0000000000000007 0000000000000009"));
  EXPECT_EQ(write_frame_header(7, true, 1, FrameType::data, 9, 8),
            hex("c3 03 0000000000000007 01 10 0000000000000009"));
  // Room for header, payload and 16 bytes of seal is reserved at once: 20 + 1152 + 16 = 1188, so
  // sealing need not reallocate.
  EXPECT_GE(write_frame_header(7, true, 1, FrameType::data, 9, 1152).capacity(), 1188u);
  EXPECT_EQ(write_register_ack(7, 1, SocketAddr::v4({127, 0, 0, 1}, 8080)),
            hex("c3 81 0000000000000007 01 04 7f000001 1f90"));
  EXPECT_EQ(write_address_notice(7, 5, SocketAddr::v4({10, 0, 0, 2}, 1)),
            hex("c3 82 0000000000000007 0000000000000005 04 0a000002 0001"));
  EXPECT_EQ(write_relay_drop(7, 0), hex("c3 84 0000000000000007 00"));
  EXPECT_EQ(wake_datagram(), hex("c3 ff"));
}

TEST(ReadAddrRecord, TakesSevenOrNineteenBytes) {
  auto v4 = read_addr_record(hex("04 7f000001 0035 ff"));
  ASSERT_TRUE(v4);
  // The second value is the length used: 1 + 4 + 2 = 7, with the trailing ff left alone, and 1 +
  // 16 + 2 = 19 for IPv6.
  EXPECT_EQ(v4->second, 7u);
  EXPECT_EQ(to_string(v4->first), "127.0.0.1:53");
  auto v6 = read_addr_record(hex("06 00000000000000000000000000000001 0035"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->second, 19u);
  EXPECT_EQ(to_string(v6->first), "[::1]:53");
  EXPECT_FALSE(read_addr_record(hex("04 7f000001 00")));
  EXPECT_FALSE(read_addr_record(hex("06 7f000001 0035")));
  EXPECT_FALSE(read_addr_record(hex("05 7f000001 0035")));
  EXPECT_FALSE(read_addr_record({}));
}

TEST(SocketAddrText, ReadsAndWritesTheUsualForms) {
  // Each text has to come back unchanged, including a numeric scope such as %2.
  for (const char* text : {"1.2.3.4:5", "[::1]:5", "[fe80::1%2]:443", "0.0.0.0:0"}) {
    auto a = parse_socket_addr(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(to_string(*a), text);
  }
  // Host names, a missing or out-of-range port and IPv6 without brackets are refused; ports end at
  // 65535.
  for (const char* text : {"localhost:80", "1.2.3.4", "1.2.3.4:65536", "[::1]5", "::1:5", "1.2.3.4:-1", "[::1%x]:5"})
    EXPECT_FALSE(parse_socket_addr(text)) << text;
}

}  // namespace
}  // namespace kel::net
